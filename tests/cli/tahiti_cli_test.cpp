// SPDX-License-Identifier: MIT
// quillon tahiti build-sample and tahiti-download, run in-process against the simulated headset.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "temp_name.h"
#include "cli/cli.h"
#include "run_tool.h"

namespace quillon::cli {
namespace {

// Runs the command-line tool through RunTool and judges each run by its exit status and by the
// text it captured in out and err. The two download tests first put a loader and an image into a
// temporary directory, then pass them to tahiti-download in that order under --sim, and remove the
// directory at the end. The last test creates no files and looks only at the exit status.
TEST(TahitiCli, SampleDownloadsIntoTheSimulatedPart) {
    const std::filesystem::path dir = quillon::testing::UniqueTempPath("quillon_tahiti_cli_");
    std::filesystem::remove_all(dir);
    Outcome sample = RunTool({"tahiti", "build-sample", dir.string()});
    // Stops the test here on failure, since the runs below need the two files this command writes.
    ASSERT_EQ(sample.status, kExitOk) << sample.err;
    const std::string boot = (dir / "tahiti_loader.bin").string(), image = (dir / "tahiti_image.img").string();

    Outcome run = RunTool({"--sim", "tahiti-download", boot, image, "--erase-mode", "1"});
    EXPECT_EQ(run.status, kExitOk) << run.out << run.err;
    // 8192 of 20480 bytes is two of five 4096-byte blocks, hence 40%.
    EXPECT_NE(run.out.find("progress: 8192 / 20480 bytes (40%)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("progress: 20480 / 20480 bytes (100%)\n"), std::string::npos);
    EXPECT_NE(run.out.find("Tahiti firmware version: 1.0.8.0"), std::string::npos);

    // The output is compared whole, so a progress line printed in JSON mode would fail the test.
    Outcome json = RunTool({"--sim", "--json", "tahiti-download", boot, image, "--boot-select", "0"});
    EXPECT_EQ(json.status, kExitOk);
    EXPECT_EQ(json.out, "{\"downloaded\":true,\"tahitiFirmwareVersion\":\"1.0.8.0\"}\n");

    Outcome refused = RunTool({"--sim", "tahiti-download", image, boot});  // names swapped
    EXPECT_EQ(refused.status, kExitDeviceFailure);
    EXPECT_NE(refused.err.find("error 30"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Files that only follow the download's own rules: "SFSH" and random bytes, "EFLC" and random
// sectors. The part takes them and runs the image, whose words at 16 it reports as its version.
TEST(TahitiCli, AnyLoaderAndImageOfTheRightKindDownload) {
    const std::filesystem::path dir = quillon::testing::UniqueTempPath("quillon_tahiti_cli_random_");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    // Fills the buffer first and then overwrites its first four bytes with the kind, so size must
    // be at least 4. The temporary stream closes at the end of its statement, which puts the file
    // on disk before the tool reads it.
    auto write = [&](const std::string& name, const char* kind, std::size_t size) {
        std::vector<char> bytes(size);
        for (char& b : bytes) b = static_cast<char>(random());
        std::memcpy(bytes.data(), kind, 4);
        std::ofstream((dir / name).string(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return bytes;
    };
    write("loader.bin", "SFSH", 7000);
    std::vector<char> image = write("image.img", "EFLC", 3 * 4096);
    // Read as unsigned, because a negative char would sign-extend and spoil the OR in word.
    const std::uint8_t* v = reinterpret_cast<const std::uint8_t*>(image.data() + 16);
    // Little-endian and signed: bytes 01 00 00 80 give 0x80000001, printed as -2147483647. The top
    // byte is widened to unsigned before its shift to keep it out of an int's sign bit.
    auto word = [&](int i) { return std::to_string(static_cast<std::int32_t>(v[4 * i] | v[4 * i + 1] << 8 | v[4 * i + 2] << 16 | static_cast<std::uint32_t>(v[4 * i + 3]) << 24)); };
    const std::string version = word(0) + "." + word(1) + "." + word(2) + "." + word(3);

    Outcome run = RunTool({"--sim", "tahiti-download", (dir / "loader.bin").string(), (dir / "image.img").string(),
                           "--erase-mode", "2"});
    EXPECT_EQ(run.status, kExitOk) << run.out << run.err;
    EXPECT_NE(run.out.find("Tahiti firmware version: " + version), std::string::npos) << run.out;
    std::filesystem::remove_all(dir);
}

TEST(TahitiCli, BadArgumentsAreUsageErrors) {
    // The rows cover a missing image, an erase mode of 3, an option without its value, a refused
    // option and a refused subcommand.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--sim", "tahiti-download", "a.bin"},
             {"--sim", "tahiti-download", "a.bin", "b.img", "--erase-mode", "3"},
             {"--sim", "tahiti-download", "a.bin", "b.img", "--boot-select"},
             {"--sim", "tahiti-download", "a.bin", "b.img", "--force"},
             {"tahiti", "build"},
         })
        EXPECT_EQ(RunTool(args).status, kExitUsage) << args.back();
}

}  // namespace
}  // namespace quillon::cli
