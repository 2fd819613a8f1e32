#include "actions/processes.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace vantorel::tui {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How often a program's end is looked for when it cannot be waited for through a descriptor.
constexpr std::chrono::milliseconds EXIT_POLL{50};

// Writes what the pipe takes now, without SIGPIPE: a program that ends without reading its
// input must not end the monitor. The signal is held back on this thread for the write alone,
// and taken if the write raised it, so that nothing else sees it.
ssize_t write_quietly(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do
        n = ::write(fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return n;
}

// The rest of an input that did not fit the pipe at once, written as the program reads.
struct Feed : std::enable_shared_from_this<Feed> {
    Feed(asio::any_io_executor ex, int fd, std::string line, std::size_t written)
        : pipe(ex, fd), text(std::move(line)), done(written) {}

    void next() {
        pipe.async_wait(
            asio::posix::stream_descriptor::wait_write, [self = shared_from_this()](error_code ec) {
                if (ec)
                    return;
                const ssize_t n = write_quietly(self->pipe.native_handle(),
                                                std::string_view(self->text).substr(self->done));
                if (n < 0 && errno != EAGAIN)
                    return; // the program ended without reading it all: nothing more to give it
                if (n > 0)
                    self->done += static_cast<std::size_t>(n);
                if (self->done < self->text.size())
                    self->next();
            });
    }

    asio::posix::stream_descriptor pipe; // closed when the last handler lets go
    std::string text;
    std::size_t done;
};

// Variables of the monitor's own that may carry its secrets (the WebSocket key, the broker's
// passwords, a key in a WebSocket URL's query): never handed to the program.
constexpr std::array<std::string_view, 3> SECRET_VARIABLES{"API_KEY", "RABBITMQ_URL",
                                                           "WEBSOCKET_URL"};

bool names_one_of(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
}

// The program's environment: the monitor's, without its secrets, with `variables` in place of
// any of the same name.
std::vector<std::string>
program_environment(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool dropped =
            std::any_of(variables.begin(), variables.end(),
                        [&](const auto& v) { return names_one_of(entry, v.first); }) ||
            std::any_of(SECRET_VARIABLES.begin(), SECRET_VARIABLES.end(),
                        [&](std::string_view name) { return names_one_of(entry, name); });
        if (!dropped)
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : variables)
        env.push_back(name + "=" + value);
    return env;
}

// Starts `argv` with `input` as its standard input and the environment `env`, away from the
// terminal (see ProcessRunner). Returns 0 and the process in `pid`, or the error number.
int spawn(std::vector<std::string>& argv, std::vector<std::string>& env, int input, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Every other descriptor closes, whether or not whoever opened it asked for that.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: no controlling terminal (ours is in raw mode), none of its
    // signals, and a process group that is counted and killed whole.
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));

    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc =
        ::posix_spawnp(&pid, args.front(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

// Starts programs on a thread of its own. posix_spawn returns only once the new process has
// run exec (until then it shares the caller's memory), and the exec reads the program and
// searches PATH: about 0.7 ms here, and without bound on a slow or hung file system, which
// must hold up neither the runtime nor, at the exit, the program's end. The thread is never
// joined: it ends by itself once told to, or with the process.
class Spawner {
  public:
    struct Request {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int input;                                      // closed once the program has it
        std::function<void(int error, pid_t pid)> done; // on the spawner's thread
    };

    Spawner() : state_(std::make_shared<State>()) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([state = state_] { run(*state); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~Spawner() {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_one();
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    void start(Request request) {
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(std::move(request));
        state_->wake.notify_one();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Request> requests;
        bool stopping = false;
    };
    static void run(State& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&] { return s.stopping || !s.requests.empty(); });
            if (s.stopping) {
                for (auto& r : s.requests)
                    ::close(r.input);
                return;
            }
            Request r = std::move(s.requests.front());
            s.requests.pop_front();
            lock.unlock();
            pid_t pid = 0;
            const int error = spawn(r.argv, r.env, r.input, pid);
            ::close(r.input);
            r.done(error, pid);
            lock.lock();
        }
    }
    std::shared_ptr<State> state_; // shared with the thread
};

// How a program's first process ended: its exit status, or the signal that ended it.
struct LeaderEnd {
    bool exited = true;
    int value = 0;
};

// Whether the process group `pgid` has no process left that this process may wait for, once
// those that ended are collected; `leader` gets the end of the group's first process when it is
// collected.
bool group_ended(pid_t pgid, std::optional<LeaderEnd>& leader) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) != 0)
            return errno == ECHILD;
        if (info.si_pid == 0)
            return false; // some still run
        if (info.si_pid == pgid)
            leader = LeaderEnd{info.si_code == CLD_EXITED, info.si_status};
    }
}

} // namespace

constexpr std::size_t MAX_VARIABLE = 255;
std::string capped_variable(std::string text) {
    if (text.size() <= MAX_VARIABLE)
        return text;
    std::size_t end = MAX_VARIABLE;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

struct ProcessRunner::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, ProcessLimits l, ProcessEvents e)
        : ex(std::move(executor)), limits(l), events(std::move(e)) {}

    // One program started: its process group, the wait for its first process's end and its
    // time limit.
    struct Child {
        Child(asio::any_io_executor ex, pid_t p) : pid(p), limit(ex) {}
        pid_t pid; // and the process group's
        std::optional<asio::posix::stream_descriptor> pidfd;
        asio::steady_timer limit;
        std::optional<LeaderEnd> leader;
        bool killed = false;
    };

    asio::any_io_executor ex;
    ProcessLimits limits;
    ProcessEvents events;
    // Watch for a program's end by a timer only, as where the kernel has no process descriptors.
    bool poll_for_exit = false;
    std::size_t running = 0;  // programs asked for and not yet ended
    std::size_t starting = 0; // of them, those the spawner has not started yet
    std::map<pid_t, std::shared_ptr<Child>> children;
    asio::steady_timer sweeper{ex};
    bool sweeping = false;
    Spawner spawner;

    bool start(std::vector<std::string> argv,
               const std::vector<std::pair<std::string, std::string>>& variables,
               std::string input) {
        if (running >= limits.max_running)
            return false;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            events.failed_to_start(errno);
            return true;
        }
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        ++running;
        ++starting;
        const int pipe = fds[1];
        spawner.start(Spawner::Request{
            std::move(argv), program_environment(variables), fds[0],
            [weak = weak_from_this(), ex = ex, pipe, input = std::move(input)](int error,
                                                                               pid_t pid) mutable {
                asio::post(ex, [weak, pipe, error, pid, input = std::move(input)]() mutable {
                    if (auto self = weak.lock())
                        self->started(error, pid, pipe, std::move(input));
                    else
                        ::close(pipe);
                });
            }});
        return true;
    }

    // On the runtime, once the spawner has tried.
    void started(int error, pid_t pid, int pipe, std::string input) {
        --starting;
        if (error != 0) {
            ::close(pipe);
            --running;
            events.failed_to_start(error);
            return;
        }
        events.started();
        feed(pipe, std::move(input));
        watch(pid);
    }

    void feed(int fd, std::string input) {
        const ssize_t n = write_quietly(fd, input);
        const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
        if ((n < 0 && errno != EAGAIN) || done == input.size()) {
            ::close(fd); // all written, or the program is gone
            return;
        }
        std::make_shared<Feed>(ex, fd, std::move(input), done)->next();
    }

    void watch(pid_t pid) {
        auto child = std::make_shared<Child>(ex, pid);
        children.emplace(pid, child);
        child->limit.expires_after(limits.time_limit);
        child->limit.async_wait([child](error_code ec) {
            if (ec)
                return;
            // The group's processes have not all been collected (the group would be gone from
            // `children`), so its number names no other group: what it started goes too.
            child->killed = true;
            ::kill(-child->pid, SIGKILL);
        });
        // By the system call: glibc 2.36's wrapper is declared without C linkage for C++.
        const int fd = poll_for_exit ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            sweep_soon();
            return;
        }
        child->pidfd.emplace(ex, fd);
        child->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak = weak_from_this()](error_code ec) {
                                     if (ec == asio::error::operation_aborted)
                                         return;
                                     if (auto self = weak.lock())
                                         self->sweep();
                                 });
    }

    // Collects what ended: each program whose whole group is gone is done; those whose first
    // process ended but whose group lives on are looked at again shortly.
    void sweep() {
        bool waiting = false;
        for (auto it = children.begin(); it != children.end();) {
            Child& c = *it->second;
            if (!group_ended(c.pid, c.leader)) {
                waiting = waiting || c.leader || !c.pidfd;
                ++it;
                continue;
            }
            ended(c);
            it = children.erase(it);
        }
        if (starting == 0)
            collect_strays();
        if (waiting)
            sweep_soon();
    }

    void sweep_soon() {
        if (sweeping)
            return;
        sweeping = true;
        sweeper.expires_after(EXIT_POLL);
        sweeper.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->sweeping = false;
            if (!ec)
                self->sweep();
        });
    }

    // The processes a program left that moved to a group of their own come to this process
    // too when their parent ends (it collects orphans of what it started): collected when they
    // end, so that none stays a zombie. Only while no program is being started, whose first
    // process is not known yet, and never one of a group still counted.
    void collect_strays() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
                return;
            const pid_t group = ::getpgid(info.si_pid);
            if (children.count(info.si_pid) > 0 || (group > 0 && children.count(group) > 0))
                return; // the next sweep takes it
            siginfo_t reaped{};
            (void)::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
        }
    }

    // The program's whole group is gone.
    void ended(Child& child) {
        child.limit.cancel();
        child.pidfd.reset();
        --running;
        const LeaderEnd end = child.leader.value_or(LeaderEnd{});
        events.ended(ProcessEnd{child.killed, end.exited, end.value});
    }
};

ProcessRunner::ProcessRunner(asio::any_io_executor executor,
                             ProcessLimits limits,
                             ProcessEvents events)
    : impl_(std::make_shared<Impl>(std::move(executor), limits, std::move(events))) {
    // What a program leaves behind when it ends comes to this process, not to init: its group
    // is then known to be gone only once all of it has been collected here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ProcessRunner::~ProcessRunner() = default;

bool ProcessRunner::start(std::vector<std::string> argv,
                          std::vector<std::pair<std::string, std::string>> variables,
                          std::string input) {
    return impl_->start(std::move(argv), variables, std::move(input));
}

std::size_t ProcessRunner::running() const { return impl_->running; }

const ProcessLimits& ProcessRunner::limits() const { return impl_->limits; }

void ProcessRunner::poll_for_exit() { impl_->poll_for_exit = true; }

} // namespace vantorel::tui
