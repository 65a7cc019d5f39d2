// Replays the fuzzer's seed corpus and every input that once found a fault, with
// the ordinary compiler, so that the faults stay fixed in every build.
#include "midi_input_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::filesystem::path> ScriptsIn(const char* folder)
{
    std::vector<std::filesystem::path> scripts;
    const std::filesystem::path root = std::filesystem::path(KEYTRACE_FUZZ_DIR) / folder;
    if (std::filesystem::is_directory(root)) {
        for (const auto& entry : std::filesystem::directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                scripts.push_back(entry.path());
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

void Replay(const std::vector<std::filesystem::path>& scripts)
{
    for (const auto& path : scripts) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        // A failed check aborts the process; this line names the script.
        std::fprintf(stderr, "replaying %s\n", path.string().c_str());
        RunMidiInputScript(bytes.data(), bytes.size());
    }
}

TEST(MidiInputScripts, SeedCorpusHoldsEveryCheck)
{
    const auto scripts = ScriptsIn("corpus");
    ASSERT_FALSE(scripts.empty()) << "no seed corpus under " << KEYTRACE_FUZZ_DIR;
    Replay(scripts);
}

TEST(MidiInputScripts, RegressionsHoldEveryCheck)
{
    Replay(ScriptsIn("regressions"));
}

}  // namespace
