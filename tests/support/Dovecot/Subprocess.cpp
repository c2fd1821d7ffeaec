#include "Dovecot/Subprocess.h"

#include "Core/BrokenPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qh::testing {

using qh::BrokenPipeGuard;

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::string& outputFile) {
    int inPipe[2];
    int outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    if (outputFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        close(outPipe[1]);
        outPipe[1] = -1;
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (outPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Feed stdin and drain stdout together so neither side can block the other.
    ProcessResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    // Never block in a write while the child waits for its output to be read.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    // With an output file nobody writes the pipe; only the input is left to feed.
    int outFd = outPipe[0];
    if (!outputFile.empty()) {
        close(outFd);
        outFd = -1;
    }
    // A child that exits without reading all of its input must not end this process.
    BrokenPipeGuard noSigpipe;
    while (inFd >= 0 || outFd >= 0) {
        // poll skips negative descriptors.
        pollfd fds[2] = {{outFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            if (inFd >= 0) close(inFd);
            if (outFd >= 0) close(outFd);
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw std::runtime_error("poll failed for " + argv[0] + ": errno " + std::to_string(error));
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        if (outFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t r = read(outFd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                close(outFd);
                outFd = -1;
                continue;
            }
            result.output.append(buf, static_cast<size_t>(r));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace qh::testing
