// SPDX-License-Identifier: Apache-2.0
// An SSH agent on a Windows named pipe for the end-to-end tests under Wine: each connection to
// the pipe is passed, one message at a time, to an agent listening on a TCP port of 127.0.0.1
// (tests/support/agent_proxy.py in front of a real ssh-agent) and each answer back.
//
//     pipe-agent-bridge.exe PIPE PORT
//
// Prints "ready" once the pipe takes connections; runs until it is stopped.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool readPipe(HANDLE pipe, char* data, DWORD size) {
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, data, size, &got, nullptr) || got == 0)
      return false;
    data += got;
    size -= got;
  }
  return true;
}

bool writePipe(HANDLE pipe, const char* data, DWORD size) {
  DWORD put = 0;
  return WriteFile(pipe, data, size, &put, nullptr) && put == size;
}

bool readSocket(SOCKET s, char* data, int size) {
  while (size > 0) {
    int got = recv(s, data, size, 0);
    if (got <= 0)
      return false;
    data += got;
    size -= got;
  }
  return true;
}

bool sendSocket(SOCKET s, const char* data, int size) {
  while (size > 0) {
    int put = send(s, data, size, 0);
    if (put <= 0)
      return false;
    data += put;
    size -= put;
  }
  return true;
}

unsigned long length(const char* head) {
  auto b = [head](int i) {
    return static_cast<unsigned long>(static_cast<unsigned char>(head[i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// One message, its 4-byte length first, from `read` to `write`.
template <class Read, class Write>
bool passMessage(Read read, Write write) {
  char head[4];
  if (!read(head, 4))
    return false;
  unsigned long size = length(head);
  if (size > (1 << 20))
    return false;
  std::string body(size, '\0');
  return read(body.data(), size) && write(head, 4) && write(body.data(), size);
}

void serve(HANDLE pipe, int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET &&
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    auto fromPipe = [pipe](char* d, unsigned long n) { return readPipe(pipe, d, n); };
    auto toPipe = [pipe](const char* d, unsigned long n) { return writePipe(pipe, d, n); };
    auto fromSocket = [s](char* d, unsigned long n) {
      return readSocket(s, d, static_cast<int>(n));
    };
    auto toSocket = [s](const char* d, unsigned long n) {
      return sendSocket(s, d, static_cast<int>(n));
    };
    while (passMessage(fromPipe, toSocket) && passMessage(fromSocket, toPipe)) {
    }
  }
  if (s != INVALID_SOCKET)
    closesocket(s);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipe-agent-bridge.exe PIPE PORT\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  int port = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  bool announced = false;
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "pipe-agent-bridge: cannot create the pipe: %lu\n", GetLastError());
      return 1;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    std::thread(serve, pipe, port).detach();
  }
}
