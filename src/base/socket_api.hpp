#pragma once

// The BSD socket interface that POSIX and Winsock share (sockaddr_in, sockaddr_in6, htons,
// inet_ntop), for code that uses only that much; each system keeps it in headers of its own.

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
