#include "jack_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string RunScript(const std::string& arguments)
{
    const std::string command = std::string("'") + KEYTRACE_JACK_SERVER_SCRIPT + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("can't run " + command);
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    const int status = pclose(pipe);
    if (status != 0)
        throw std::runtime_error(command + " failed");
    return output;
}

}  // namespace

// --- JackServer -------------------------------------------------------------------

std::string LoadedLibjack()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find("/libjack.so", path) != std::string::npos)
            return line.substr(path);
    }
    return {};
}

bool ServerDropsEventsWithoutStatus()
{
    // PipeWire's libjack says its own version as "... (using PipeWire 1.4.2)".
    const std::string version = jack_get_version_string();
    std::smatch match;
    if (!std::regex_search(version, match, std::regex(R"(PipeWire (\d+)\.(\d+))")))
        return false;
    const int major = std::stoi(match[1]);
    const int minor = std::stoi(match[2]);
    return major > 1 || (major == 1 && minor >= 2);
}

JackServer::JackServer()
{
    name_ = "keytrace-test-" + std::to_string(getpid());
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    log_ = (temp / (name_ + ".log")).string();
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    // A test meant for one server that talks to the other through the wrong
    // libjack would pass or fail for reasons of its own: it is stopped here.
    const char* kind = std::getenv("KEYTRACE_JACK_SERVER_KIND");
    const bool pipeWire = kind != nullptr && std::string(kind) == "pipewire";
    const std::string libjack = LoadedLibjack();
    const bool pipeWireLibjack = libjack.find("/pipewire-") != std::string::npos;
    if (libjack.empty())
        throw std::runtime_error("no libjack in this process");
    if (pipeWire != pipeWireLibjack) {
        throw std::runtime_error(std::string("the server is ") + (pipeWire ? "PipeWire" : "JACK2") +
                                 ", but this process loaded " + libjack);
    }
    if (pipeWire) {
        // PipeWire's libjack ignores JACK_DEFAULT_SERVER: the socket folder
        // keeps test programs that run side by side apart.
        std::string pattern = (temp / (name_ + "-runtime-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("can't make a runtime folder for PipeWire");
        runtimeDir_ = pattern;
        setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    }
}

JackServer::~JackServer()
{
    Stop();
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }
}

void JackServer::Start()
{
    if (pid_ > 0)
        return;
    pid_ = static_cast<pid_t>(std::stol(RunScript("start '" + name_ + "' '" + log_ + "'")));
}

void JackServer::Stop()
{
    if (pid_ <= 0)
        return;
    try {
        RunScript("stop " + std::to_string(pid_));
    } catch (const std::exception&) {
        kill(pid_, SIGKILL);
    }
    pid_ = 0;
}

void JackServer::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    Stop();  // waits until it is gone
    // A killed server leaves its socket and semaphores behind, and a new
    // server of the same name would take them for a running one.
    const std::string tmp = "/dev/shm";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ignored)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("jack_" + name_ + "_", 0) == 0 || file.find("_" + name_ + "_") != std::string::npos)
            std::filesystem::remove(entry.path(), ignored);
    }
}

int JackServer::Xruns() const
{
    return std::stoi(RunScript("xruns '" + log_ + "'"));
}

std::string JackServer::LogText() const
{
    std::ifstream log(log_);
    std::ostringstream text;
    text << log.rdbuf();
    return text.str();
}

JackServer& TestServer()
{
    static JackServer server;
    return server;
}

namespace {

// One server per test program, up before the first test and stopped after the
// last, also when tests fail.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TestServer().Start(); }
    void TearDown() override { TestServer().Stop(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

// --- SenderProcess ------------------------------------------------------------------

SenderProcess::SenderProcess(const std::vector<std::string>& args)
{
    static std::atomic<unsigned> started{0};
    log_ = (std::filesystem::temp_directory_path() /
            ("keytrace-sender-" + std::to_string(getpid()) + "-" + std::to_string(++started) + ".log"))
               .string();
    // -k: a sender that ignores the TERM at 30 s is killed 5 s later.
    std::vector<std::string> command = {"timeout", "-k", "5", "30", KEYTRACE_MIDI_SENDER};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed = posix_spawnp(&pid_, "timeout", &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (failed != 0) {
        close(fds[1]);
        throw std::runtime_error("can't start the sender");
    }
    input_ = fds[1];
}

SenderProcess::~SenderProcess()
{
    CloseInput();
    if (!status_ && !Wait(5s))
        Kill();
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line))
        std::cerr << "sender: " << line << '\n';
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
}

void SenderProcess::Write(const std::string& line)
{
    const std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void SenderProcess::CloseInput()
{
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

std::optional<int> SenderProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(5ms);
    }
    return status_;
}

void SenderProcess::Kill()
{
    if (status_)
        return;
    // The sender then closes its client: its port goes away. The group, not
    // just `timeout`: a sender whose timeout was killed first would be left
    // behind, stuck wherever it was.
    // Both are killed at once, before `timeout` is reaped: the group's id
    // stays theirs until then.
    kill(-pid_, SIGTERM);
    if (!Wait(5s)) {
        kill(-pid_, SIGKILL);
        Wait(5s);
    }
}

// --- devices -----------------------------------------------------------------------

bool AwaitLink(SenderProcess& sender, DeliveryLog& log)
{
    bool up = false;
    for (int tries = 0; tries < 50 && !up; ++tries) {
        sender.Write(kLinkProbe);
        up = log.WaitForMessage(kLinkProbePacked, 100ms);
    }
    // Probes sent before the one that arrived may still be on their way; the
    // last one, of value 127, comes after all of them.
    sender.Write("BF 77 7F");
    if (!up || !log.WaitForMessage(0x7F77BF, 5s)) {
        // What came instead, and what the server said meanwhile.
        std::cerr << "no probe came through; delivered: " << ::testing::PrintToString(log.Deliveries())
                  << "\nserver log:\n" << TestServer().LogText() << '\n';
        return false;
    }
    log.Clear();
    return true;
}

namespace {

// A client of the test program's own, without ports, that counts the cycles
// it was late for: a cycle that doesn't follow the one before, begun more
// than a period and a half after it. PipeWire logs no xrun, and a process the
// machine held up misses cycles in each of its clients alike.
class CycleWitness {
public:
    CycleWitness()
    {
        client_ = jack_client_open(("kt-witness-" + std::to_string(getpid())).c_str(), JackNoStartServer, nullptr);
        if (client_ != nullptr &&
            (jack_set_process_callback(client_, &CycleWitness::OnProcess, this) != 0 || jack_activate(client_) != 0)) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~CycleWitness()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    CycleWitness(const CycleWitness&) = delete;
    CycleWitness& operator=(const CycleWitness&) = delete;

    int Missed() const noexcept { return missed_.load(); }

private:
    static int OnProcess(jack_nframes_t frames, void* self) noexcept
    {
        auto* witness = static_cast<CycleWitness*>(self);
        jack_nframes_t start = 0;
        jack_time_t usecs = 0;
        jack_time_t next = 0;
        float period = 0;
        if (jack_get_cycle_times(witness->client_, &start, &usecs, &next, &period) != 0)
            return 0;
        if (witness->seen_ && start != witness->start_ + witness->frames_ &&
            static_cast<float>(usecs - witness->usecs_) > 1.5F * period)
            ++witness->missed_;
        witness->seen_ = true;
        witness->start_ = start;
        witness->frames_ = frames;
        witness->usecs_ = usecs;
        return 0;
    }

    jack_client_t* client_ = nullptr;
    bool seen_ = false;  // the process thread's, as the three below
    jack_nframes_t start_ = 0;
    jack_nframes_t frames_ = 0;
    jack_time_t usecs_ = 0;
    std::atomic<int> missed_{0};
};

}  // namespace

void RunAgainAfterXruns(const std::function<void()>& run)
{
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const int xrunsBefore = TestServer().Xruns();
        ::testing::TestPartResultArray results;
        bool missed = false;
        {
            const CycleWitness witness;
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            run();
            missed = witness.Missed() > 0;
        }
        missed = missed || TestServer().Xruns() > xrunsBefore;
        bool failed = false;
        for (int i = 0; i < results.size(); ++i)
            failed = failed || results.GetTestPartResult(i).failed();
        if (failed && attempt < kAttempts && missed) {
            std::cerr << "the server missed a cycle during run " << attempt << ", running again\n";
            continue;
        }
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            if (result.failed())
                ADD_FAILURE_AT(result.file_name() != nullptr ? result.file_name() : "?", result.line_number())
                    << result.message();
        }
        return;
    }
}

std::vector<std::string> CommandLines(const std::string& command)
{
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

std::vector<std::string> OurInputPorts()
{
    const std::regex ours("keytrace-" + std::to_string(getpid()) + "-[0-9]+:midi_in");
    // jack_lsp that lists nothing at all could not get through to the server
    // (a loaded machine: its open timed out), since a test's own ports are
    // always there: it asks again.
    std::vector<std::string> listed;
    for (int tries = 0; tries < 5 && listed.empty(); ++tries)
        listed = CommandLines("jack_lsp 2>/dev/null");
    std::vector<std::string> found;
    for (const std::string& port : listed) {
        if (std::regex_match(port, ours))
            found.push_back(port);
    }
    return found;
}

std::optional<UINT> WaitForDevice(MidiInDriver& driver, const std::string& name,
                                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::vector<std::string> names = DeviceNames(driver);
        for (UINT i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool WaitForNoDevice(MidiInDriver& driver, const std::string& name, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::vector<std::string> names = DeviceNames(driver);
        if (std::find(names.begin(), names.end(), name) == names.end())
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
