// Every seed of the fuzzer's corpus still decodes to the call it was made for: the arrays
// (shapes, classes, how their values are filled) and the validation's verdict that
// fuzz/make_corpus.py recorded for it in fuzz/corpus_manifest.txt. A change of the input
// format (fuzz/input_format.def, fuzz/decoder.cpp) that leaves a seed meaning something
// else fails here.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/model_record.h"
#include "fuzz/decoder.h"
#include "tests/host_support.h"

namespace quorvane {
namespace {

const std::string SourceDir = QUORVANE_SOURCE_DIR;

// The manifest's blocks: file name -> lines.
std::map<std::string, std::vector<std::string>> ReadManifest() {
  std::ifstream in(SourceDir + "/fuzz/corpus_manifest.txt");
  std::map<std::string, std::vector<std::string>> blocks;
  std::vector<std::string>* block = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      block = &blocks[line.substr(1, line.size() - 2)];
    } else if (block != nullptr) {
      block->push_back(line);
    }
  }
  return blocks;
}

std::set<std::string> SeedFiles() {
  std::set<std::string> names;
  DIR* dir = opendir((SourceDir + "/fuzz/corpus").c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("seed-", 0) == 0) names.insert(name);
  }
  closedir(dir);
  return names;
}

// What the decoder and the validation make of one input, in the manifest's lines.
std::vector<std::string> Decoded(const std::string& file) {
  std::ifstream in(SourceDir + "/fuzz/corpus/" + file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fuzz::DecodedCall call = fuzz::Decode(bytes.data(), bytes.size());
  std::vector<std::string> lines = call.summary;
  const testkit::TestView view(call.X, call.model);
  try {
    ReadModelRecord(view, &call.X, &call.model);
    lines.push_back("validation: accepted");
  } catch (const Error& e) {
    lines.push_back("validation: refused [" + e.id() + "]");
  }
  return lines;
}

TEST(FuzzCorpus, EverySeedDecodesToTheCallItWasMadeFor) {
  const auto manifest = ReadManifest();
  const std::set<std::string> seeds = SeedFiles();
  ASSERT_GE(seeds.size(), 50u) << "the corpus was not found under " << SourceDir;
  for (const std::string& seed : seeds) EXPECT_TRUE(manifest.count(seed)) << seed << " is not in the manifest";
  for (const auto& [seed, expected] : manifest) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(seeds.count(seed)) << "no such seed in fuzz/corpus";
    const std::vector<std::string> got = Decoded(seed);
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
      const std::string line = i < got.size() ? got[i] : "(nothing)";
      const std::string want = i < expected.size() ? expected[i] : "(nothing)";
      if (line != want) {  // the first difference; the lines after it follow from it
        ADD_FAILURE() << "line " << i + 1 << " decodes as\n  " << line << "\nmade as\n  " << want;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
