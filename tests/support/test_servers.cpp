// SPDX-License-Identifier: Apache-2.0
#include "test_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/socket_api.hpp"

// The test's own environment is handed to every spawned child through posix_spawn.
extern char** environ;

namespace testsupport {

// mkdtemp fills in the XXXXXX in place, which is why the template is a writable array and the path
// is read back from it.
TempDir::TempDir() {
  char tmpl[] = "/tmp/tolvar-ssh-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // Parent directories are created first, so `name` may contain slashes.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int waitSeconds) {
  int out[2], in[2];
  // Both pipes are close-on-exec, so only the ends dup2'd onto descriptors 0 and 1 survive in the
  // child.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is used as a path and is not looked up in PATH.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends, so reading out[0] reaches EOF once the child
  // closes its stdout.
  close(out[1]);
  close(in[0]);
  // Holding the write end of stdin open means the child sees no EOF on its input until
  // destruction.
  stdinFd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Reading one byte at a time in 200 ms poll slices lets the deadline be checked between slices;
  // EOF or a read error ends the wait early.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0)
      continue;
    if (read(out[0], &c, 1) != 1)
      break;
    if (c == '\n')
      break;
    firstLine_ += c;
  }
  close(out[0]);
  // An empty line covers a timeout, EOF before any output, and a first line that is only a
  // newline.
  if (firstLine_.empty())
    throw std::runtime_error("no start-up line from " + argv.back());
}

RawListener::RawListener(int backlog) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 lets the kernel choose the port, which getsockname then reads back.
  sockaddr_in a = base::loopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

void RawListener::fill() {
  sockaddr_in a = base::loopbackAddress(port);
  for (int i = 0; i < 8; ++i) {
    // Non-blocking connects return without waiting for the handshake, and the sockets stay open so
    // the backlog stays occupied.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(c);
  }
}

RawListener::~RawListener() {
  for (int c : fillers_)
    close(c);
  if (fd >= 0)
    close(fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  close(stdinFd_);
  // This gives the child 100 × 50 ms = 5 s to exit after SIGTERM before SIGKILL; the final waitpid
  // reaps it.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string jsonField(const std::string& json, const std::string& key) {
  // The match needs exactly one space after the colon. An unquoted value runs to the next comma or
  // brace: in {"port": 2222, ...} it gives "2222". Inside quotes, a backslash keeps the next
  // character literally, so \" becomes ".
  std::string needle = "\"" + key + "\": ";
  size_t at = json.find(needle);
  if (at == std::string::npos)
    return "";
  at += needle.size();
  if (json[at] != '"') {
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
  }
  std::string out;
  for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size())
      ++i;
    out += json[i];
  }
  return out;
}

namespace {

// "type base64" from an OpenSSH public-key file, without the comment.
std::string publicKeyLine(const std::string& path) {
  std::ifstream pub(path);
  std::string type, blob;
  // Reading two whitespace-separated words stops before the key's comment.
  pub >> type >> blob;
  return type + " " + blob;
}

}  // namespace

std::string supportDir() {
  // Tests run from anywhere; the build passes the source location in.
  return TOLVAR_TEST_SUPPORT_DIR;
}

SshServer::SshServer(const std::string& kind, const std::vector<std::string>& extraArgs)
    : process([&] {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         supportDir() + "/sshd.py",
                                         "serve",
                                         "--dir",
                                         dir.path(),
                                         "--server",
                                         kind};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
      }()) {
  const std::string& j = process.firstLine();
  // stoll throws if the field is missing or not a number.
  port = std::stoll(jsonField(j, "port"));
  home = jsonField(j, "home");
  knownHosts = jsonField(j, "known_hosts");
  clientKey = jsonField(j, "client_key");
  user = jsonField(j, "user");
  hostPub = publicKeyLine(jsonField(j, "host_pub"));
}

std::string SshServer::hostPubOf(const std::string& type) const {
  return publicKeyLine(dir.path() + "/host_" + type + ".pub");
}

ScriptedServer::ScriptedServer(const std::string& scenarioJson)
    : process({"/usr/bin/python3", supportDir() + "/scripted_server.py", "--dir", dir.path(),
               "--scenario", dir.write("scenario.json", scenarioJson)}) {
  port = std::stoll(jsonField(process.firstLine(), "port"));
  hostPub = jsonField(process.firstLine(), "host_pub");
}

std::string ScriptedServer::record() const {
  // If the server has not created the record file yet, the result is empty.
  std::ifstream in(dir.path() + "/record.jsonl");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
