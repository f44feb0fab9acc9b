// The system's socket interface for code that works on socket addresses itself: Winsock on
// Windows (socklen_t, sockaddr_in6, inet_pton and htons come from ws2tcpip.h there), the BSD
// headers elsewhere. A program that uses sockets on Windows starts Winsock first; the base
// sockets do that.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
