// The documents show what the tool really does: every ```console block of
// README.md and doc/GUIDE.md is run, command by command, in a directory of
// files made here, and must give the output shown. The lines that begin
// with "DAPT: " are standard error, the others standard output. Examples
// that cannot run on such files are written in ```sh blocks, which are not
// run. The relative links of the markdown documents must resolve.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/source_file.hpp"
#include "support/dump_reference.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string bytes_at(std::size_t size, std::size_t offset, const std::string& bytes) {
  std::string data(size, '\0');
  data.replace(offset, bytes.size(), bytes);
  return data;
}

// The files the examples search: a disk image with a PNG and a JPEG header,
// a boot image and a program with the MZ signature (and a wide text), and a
// tree fw/ of seven files, two of which hold MZ (once and three times), and
// four links that only /H follows: to a folder drv/ outside the tree, to
// that link again, to nothing, and up to the root.
void make_fixture(const TempDir& dir) {
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x10\x08\x02", 24);
  const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01", 16);
  std::string disk = bytes_at(8192, 0x1A0, png);
  disk.replace(0xC00, jpeg.size(), jpeg);
  // A small PE program: "MZ", its header's offset at 3C, "PE" there.
  std::string pe = bytes_at(0x48, 0, std::string("MZ\x90\0", 4));
  pe.replace(0x3C, 1, "\x40");
  pe.replace(0x40, 6, std::string("PE\0\0\x4C\x01", 6));
  disk.replace(0x1000, pe.size(), pe);
  dir.write_file("disk.img", disk);
  dir.write_file("sigs.txt",
                 "# file signatures\n"
                 "png: 89504E470D0A1A0A\n"
                 "jpeg: FFD8FF??????4A464946\n"
                 "gif: =G=I=F=8?"
                 "?=a\n"
                 "pe: { 4D 5A [0-1024] 50 45 00 00 }\n");
  const std::string boot =
      bytes_at(1024, 0x1A0, std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF\0\0", 16));
  dir.write_file("boot.img", boot);
  std::string app = bytes_at(512, 0, std::string("MZ\x90\0", 4));
  app.replace(0x3C, 1, "\x80");
  app.replace(0x80, 6, std::string("PE\0\0\x4C\x01", 6));
  const std::string copyright("C\0o\0p\0y\0r\0i\0g\0h\0t\0", 18);  // UTF-16LE
  app.replace(0x100, copyright.size(), copyright);
  dir.write_file("app.exe", app);
  dir.write_file("f.bin", "xxMZ..MZ");
  dir.write_file("alt.bin", "\xAA\xBB\x01\x02\x03\xBB\xCC");
  std::filesystem::create_directories(dir.path() + "/fw/sub");
  dir.write_file("fw/a.cfg", "mode=fast\n");
  dir.write_file("fw/boot.img", boot);
  dir.write_file("fw/notes.txt", "no signature here\n");
  std::string inner = bytes_at(256, 0, "MZ");
  inner.replace(0x40, 2, "MZ");
  inner.replace(0x80, 2, "MZ");
  dir.write_file("fw/sub/app.bin", inner);
  dir.write_file("fw/sub/data.bin", std::string(512, '\0'));
  dir.write_file("fw/sub/empty", "");
  dir.write_file("fw/zz.log", "started\n");
  std::filesystem::create_directories(dir.path() + "/drv");
  dir.write_file("drv/net.sys", bytes_at(128, 0, "MZ"));
  std::filesystem::create_symlink("../drv", dir.path() + "/fw/drivers");
  std::filesystem::create_symlink("drivers", dir.path() + "/fw/same");
  std::filesystem::create_symlink("gone.bin", dir.path() + "/fw/sub/old.bin");
  std::filesystem::create_symlink("..", dir.path() + "/fw/sub/up");
}

struct Example {
  int line;             // of the command in its document, from 1
  std::string command;  // after "$ "
  std::string out;      // the lines shown that are not "DAPT: " lines
  std::string err;      // the "DAPT: " lines
};

// The commands of the ```console blocks, each with the lines after it.
std::vector<Example> console_examples(const std::string& document) {
  std::vector<Example> examples;
  bool in_console = false;
  int number = 0;
  for (const std::string& line : lines_of(source_file(document))) {
    ++number;
    if (line.starts_with("```")) {
      in_console = !in_console && line == "```console";
      continue;
    }
    if (!in_console) continue;
    if (line.starts_with("$ ")) {
      examples.push_back({number, line.substr(2), "", ""});
    } else if (!examples.empty()) {
      (line.starts_with("DAPT: ") ? examples.back().err : examples.back().out) += line + "\n";
    }
  }
  return examples;
}

bool tool_installed(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

void run_examples_of(const std::string& document, std::size_t at_least) {
  const std::vector<Example> examples = console_examples(document);
  ASSERT_GE(examples.size(), at_least)
      << "fewer ```console examples in " << document << " than expected";
  for (const Example& example : examples) {
    if (example.command.find("| jq") != std::string::npos && !tool_installed("jq")) {
      GTEST_SKIP() << "jq is not installed (apt-get install jq)";
    }
  }
  const TempDir dir;
  make_fixture(dir);
  const std::string tool_dir = std::filesystem::path(dapt_binary()).parent_path().string();
  const char* path = std::getenv("PATH");
  RunOptions options;
  options.binary = "/bin/sh";
  options.working_directory = dir.path();
  options.environment = {"PATH=" + tool_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                         "LC_ALL=C", "NO_COLOR"};
  for (const Example& example : examples) {
    SCOPED_TRACE(document + ":" + std::to_string(example.line) + ": $ " + example.command);
    const RunOutcome run = run_dapt({"-c", example.command}, options);
    EXPECT_EQ(run.out, example.out);
    EXPECT_EQ(run.err, example.err);
  }
}

TEST(DocumentExamples, ReadmeShowsWhatTheToolDoes) {
  run_examples_of("README.md", 8);
}

TEST(DocumentExamples, GuideShowsWhatTheToolDoes) {
  run_examples_of("doc/GUIDE.md", 20);
}

// A heading's anchor as the markdown renderer makes it: lower case, blanks
// as "-", other punctuation but "-" and "_" left out.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (const char c : heading) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::vector<std::string> anchors_of(const std::string& document) {
  std::vector<std::string> anchors;
  bool in_code = false;
  for (const std::string& line : lines_of(source_file(document))) {
    if (line.starts_with("```")) in_code = !in_code;
    if (in_code || !line.starts_with("#")) continue;
    const std::size_t text = line.find_first_not_of('#');
    if (text != std::string::npos) anchors.push_back(anchor_of(line.substr(text + 1)));
  }
  return anchors;
}

TEST(DocumentLinks, RelativeLinksResolve) {
  namespace fs = std::filesystem;
  std::vector<std::string> documents = {"README.md", "doc/GUIDE.md", "CONTRIBUTING.md",
                                        "bench/README.md", "fuzz/README.md"};
  for (const auto& entry :
       fs::directory_iterator(std::string(DAPT_SOURCE_DIR) + "/bench/results")) {
    if (entry.path().extension() == ".md") {
      documents.push_back("bench/results/" + entry.path().filename().string());
    }
  }
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    const std::string text = source_file(document);
    ASSERT_FALSE(text.empty()) << document << " is missing";
    const fs::path base = fs::path(DAPT_SOURCE_DIR) / fs::path(document).parent_path();
    bool in_code = false;
    int number = 0;
    for (const std::string& line : lines_of(text)) {
      ++number;
      if (line.starts_with("```")) in_code = !in_code;
      if (in_code) continue;
      for (std::size_t at = line.find("]("); at != std::string::npos;
           at = line.find("](", at + 2)) {
        const std::size_t end = line.find(')', at + 2);
        if (end == std::string::npos) break;
        const std::string target = line.substr(at + 2, end - at - 2);
        if (target.starts_with("http://") || target.starts_with("https://") ||
            target.starts_with("mailto:")) {
          continue;
        }
        const std::size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const fs::path resolved = file.empty() ? fs::path(DAPT_SOURCE_DIR) / document : base / file;
        EXPECT_TRUE(fs::exists(resolved)) << "line " << number << ": " << target << " not found";
        if (hash == std::string::npos || !fs::is_regular_file(resolved) ||
            resolved.extension() != ".md") {
          continue;
        }
        const std::string anchor = target.substr(hash + 1);
        const std::string linked =
            fs::relative(resolved, DAPT_SOURCE_DIR).lexically_normal().string();
        bool found = false;
        for (const std::string& a : anchors_of(linked)) found = found || a == anchor;
        EXPECT_TRUE(found) << "line " << number << ": no heading for #" << anchor << " in "
                           << linked;
      }
    }
  }
}

}  // namespace
}  // namespace dapt::testing
