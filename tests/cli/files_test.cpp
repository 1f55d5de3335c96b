// SPDX-License-Identifier: MIT
// The tool's own files: the state folder of the simulated machine, the trace, and paths that are
// missing or are not regular files. Run in-process.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_name.h"
#include "cli/cli.h"
#include "hid/input_reader.h"
#include "run_tool.h"
#include "signal_at_command.h"
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/profiles.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

class ToolFiles : public ::testing::Test {
protected:
    void SetUp() override {
        work = quillon::testing::UniqueTempPath("quillon-cli-files-");
        fs::remove_all(work);
        fs::create_directories(work);
        state = work / "state";
        image = (work / "new.sfs").string();
        ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x00030001", "seed=2"}).status, kExitOk);
    }
    void TearDown() override { fs::remove_all(work); }

    Outcome OnState(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim-dir", state.string()});
        return RunTool(args);
    }
#ifndef _WIN32
    std::string Fifo(const char* name) {
        const std::string path = (work / name).string();
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
#endif

    fs::path work, state;
    std::string image;
};

TEST_F(ToolFiles, ASecondProcessOnTheStateFolderWaitsThenFailsWithTheMessage) {
    auto holder = sim::MakeMachine(sim::kDefaultProfile, state);  // another process, as far as the lock goes
    ASSERT_NE(holder, nullptr);
    const Outcome o = OnState({"--sim-wait", "0.05", "set", "eq", "4"});
    EXPECT_EQ(o.status, kExitFileFailure);
    EXPECT_EQ(o.out, "");  // the device was never touched
    EXPECT_NE(o.err.find("the state folder " + state.string() + " is in use by another process"), std::string::npos)
        << o.err;
    holder.reset();
    EXPECT_EQ(OnState({"set", "eq", "4"}).status, kExitOk);
}

TEST_F(ToolFiles, AFileIsNoStateFolder) {
    std::ofstream(work / "plain") << "x";
    const Outcome o = RunTool({"--sim-dir", (work / "plain").string(), "info"});
    EXPECT_EQ(o.status, kExitFileFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("cannot use " + (work / "plain").string() + " as the state folder"), std::string::npos) << o.err;
}

#ifndef _WIN32
// A state folder whose status cannot be read ends the command with the path and the reason, not
// with an abort.
TEST_F(ToolFiles, AnUnusableStateFolderIsRefusedWithTheReason) {
    fs::create_symlink(work / "loop", work / "loop");
    std::ofstream(work / "plain") << "x";
    struct Case {
        fs::path dir;
        const char* reason;
    };
    const Case cases[] = {
        {work / "loop", "Too many levels of symbolic links"},
        {work / "loop" / "inside", "Too many levels of symbolic links"},
        {work / std::string(300, 'n'), "File name too long"},
        {work / "plain" / "inside", "Not a directory"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunTool({"--sim-dir", c.dir.string(), "info"});
        EXPECT_EQ(o.status, kExitFileFailure) << c.dir;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("cannot use " + c.dir.string() + " as the state folder: " + c.reason), std::string::npos)
            << o.err;
    }
}

// Files of this process may not grow past 100 bytes while it lives: writes fail with EFBIG, as
// on a full disk (the signal that would come with them is ignored).
class SmallFileLimit {
public:
    SmallFileLimit() {
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit small = saved_;
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SmallFileLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(ToolFiles, StateOrTraceThatCannotBeWrittenFailsTheCommand) {
    ASSERT_EQ(OnState({"info"}).status, kExitOk);
    const std::string trace = (work / "trace.txt").string();
    Outcome saved, traced;
    {
        SmallFileLimit limit;
        saved = OnState({"set", "eq", "5"});          // the settings file is longer than 100 bytes
        traced = RunTool({"--sim", "--trace", trace, "info"});  // and so is the trace
    }
    EXPECT_EQ(saved.status, kExitFileFailure) << saved.out;
    EXPECT_NE(saved.err.find("the simulated state was not saved: cannot write " +
                             (state / sim::CapeHeadsetModel::kStateFile).string()),
              std::string::npos)
        << saved.err;
    EXPECT_EQ(OnState({"get", "eq"}).out, "eq: 0\n");  // the old state, whole
    EXPECT_EQ(traced.status, kExitFileFailure) << traced.out;
    EXPECT_NE(traced.err.find("trace: cannot write " + trace), std::string::npos) << traced.err;
}

#endif

TEST_F(ToolFiles, ACutShortFlashFileIsRefusedWithItsName) {
    ASSERT_EQ(OnState({"info"}).status, kExitOk);
    const fs::path flash = state / sim::CapeSpiFlash::kStateFile;
    fs::resize_file(flash, 4096);
    const Outcome o = OnState({"flash", "info"});
    EXPECT_EQ(o.status, kExitFileFailure);
    EXPECT_NE(o.err.find("cannot load " + flash.string() + ": 4096 bytes"), std::string::npos) << o.err;
    EXPECT_EQ(fs::file_size(flash), 4096u);
}

#ifndef _WIN32
// Every one of these used to block in its open for ever; now each ends at once.
TEST_F(ToolFiles, FifosAndFoldersAreRefusedWithoutBlocking) {
    const std::string fifoSfs = Fifo("pipe.sfs"), fifoBin = Fifo("pipe.bin"), fifoImg = Fifo("pipe.img");
    fs::create_directory(work / "fifos");
    Fifo("fifos/tahiti_loader.bin");
    fs::create_directory(work / "folder.sfs");
    ASSERT_EQ(RunTool({"tahiti", "build-sample", work.string()}).status, kExitOk);
    const std::string loader = (work / "tahiti_loader.bin").string(), tahitiImage = (work / "tahiti_image.img").string();
    const struct {
        std::vector<std::string> args;
        std::string says;  // on standard error
        std::string code;  // the library's, on standard output ("" when the command stops before it)
    } cases[] = {
        {{"upgrade", fifoSfs}, "upgrade: cannot read " + fifoSfs + ": not a regular file", ""},
        {{"upgrade", (work / "folder.sfs").string()}, "it is a folder", ""},
        {{"upgrade", (work / "bad\xFFname.sfs").string()}, "the name is not valid UTF-8", ""},
        {{"sfs", "info", fifoSfs}, "sfs info: cannot read " + fifoSfs + ": not a regular file", ""},
        {{"tahiti-download", fifoBin, tahitiImage}, "tahiti-download: cannot read " + fifoBin, "error 26"},
        {{"tahiti-download", loader, fifoImg}, "tahiti-download: cannot read " + fifoImg, "error 26"},
        {{"--trace", fifoSfs, "info"}, "trace: cannot write " + fifoSfs + ": not a regular file", ""},
        {{"--trace", "/dev/full", "info"}, "trace: cannot write /dev/full: not a regular file", ""},
        {{"tahiti", "build-sample", (work / "fifos").string()},
         "cannot write " + (work / "fifos" / "tahiti_loader.bin").string() + ": not a regular file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome o = OnState(c.args);
        EXPECT_NE(o.status, kExitOk);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        if (!c.code.empty()) {
            EXPECT_NE((o.out + o.err).find(c.code), std::string::npos) << o.out << o.err;
        }
    }
}

#endif

// A file that cannot be an image is told as what it is, as the result of the command, and the
// device is never opened: not as the library's 31 ("conflict with EEPROM size").
TEST_F(ToolFiles, ImagesThatCannotBeUsedAreToldAsSuch) {
    const std::string missing = (work / "missing.sfs").string(), cut = (work / "cut.sfs").string(),
                      empty = (work / "empty.sfs").string(), large = (work / "large.sfs").string();
    fs::copy_file(image, cut);
    fs::resize_file(cut, fs::file_size(cut) - 100);
    std::ofstream(empty).flush();
    std::ofstream(large).flush();
    fs::resize_file(large, 4097u * 4096u);
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"upgrade", missing}, "upgrade: cannot read " + missing + ": no such file"},
        {{"upgrade", cut}, "upgrade: " + cut + " is truncated at " + std::to_string(fs::file_size(cut)) +
                               " bytes (an SFS image is whole blocks of 4096 bytes)"},
        {{"upgrade", empty}, "upgrade: " + empty + " is empty"},
        {{"sfs", "info", missing}, "sfs info: cannot read " + missing + ": no such file"},
        {{"sfs", "info", cut}, "sfs info: " + cut + " is truncated at"},
        {{"sfs", "info", large}, "sfs info: " + large + " is too large for an SFS image: 16781312 bytes, the format "
                                 "holds at most 16777216 (4096 blocks of 4096 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome o = OnState(c.args);
        EXPECT_EQ(o.status, kExitFileFailure);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");  // no result line of the library's, no device opened
        EXPECT_EQ(o.err.find("error 31"), std::string::npos) << o.err;
    }
}

TEST_F(ToolFiles, ASignalMidUpgradeCutsThePowerSavesAndFails) {
    static const bool registered = sim::RegisterProfile("headset-signal-test", [](sim::Machine& machine) {
        sim::Headset h = sim::AddHeadset(machine);
        // One signal, and the command held until the power is gone.
        h.model->firmware().AttachPort(std::make_shared<SignalAtCommand>(machine, h.command, [] { return 1; }, 1));
        sim::AddSpiFlash(*h.model);
    });
    ASSERT_TRUE(registered);
    ASSERT_EQ(OnState({"info"}).status, kExitOk);
    const auto factory = sim::FindSpiFlash(*sim::FindHeadset(*sim::MakeMachine(sim::kDefaultProfile)))->contents();

    const Outcome upgrade = OnState({"--sim=headset-signal-test", "upgrade", image});
    EXPECT_EQ(upgrade.status, 128 + SIGINT) << upgrade.out << upgrade.err;
    EXPECT_NE(upgrade.err.find("stopped by signal 2: the simulated devices lost power"), std::string::npos) << upgrade.err;
    EXPECT_EQ(upgrade.out.find("error 0:"), std::string::npos) << upgrade.out;
    // The folder loads with what the flash had received, the headset still has a valid
    // partition to boot from, and the tool works with it.
    {
        auto machine = sim::MakeMachine(sim::kDefaultProfile, state);
        ASSERT_NE(machine, nullptr);
        const auto& flash = sim::FindSpiFlash(*sim::FindHeadset(*machine))->contents();
        EXPECT_NE(flash, factory);
        EXPECT_TRUE(sim::FlashPartitionValid(flash, 0) || sim::FlashPartitionValid(flash, 1));
    }
    EXPECT_EQ(OnState({"flash", "info"}).status, kExitOk);
    EXPECT_EQ(OnState({"upgrade", image}).status, kExitOk);
}

TEST_F(ToolFiles, ASignalEndsAListenAtOnce) {
    ASSERT_EQ(RunningInputReaders(), 0u);  // the wait below is for the tool's own reader
    auto previous = std::signal(SIGTERM, [](int) {});
    Outcome listen;
    std::thread tool([&] { listen = OnState({"listen", "--seconds", "600"}); });
    while (RunningInputReaders() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::raise(SIGTERM);
    tool.join();  // not ten minutes: the reader ends with the power, and listen with it
    std::signal(SIGTERM, previous);
    EXPECT_EQ(listen.status, 128 + SIGTERM) << listen.err;
    EXPECT_EQ(OnState({"get", "anc"}).status, kExitOk);
}

}  // namespace
}  // namespace quillon::cli
