/*
 * Lets a test pick a port for a metrics server and then read the served page back as a client
 * would.
 */
#pragma once

#include <arpa/inet.h>
#include <civetweb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kestrin::testing {

// A loopback port nothing listens on right now.
inline uint32_t freePort() {
  int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still zero here, which asks the kernel to choose one; getsockname then reads back
  // its choice.
  bind(socket_fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(socket_fd);
  return ntohs(address.sin_port);
}

// The telemetry page served on `port`, fetched over HTTP.
inline std::string fetchMetrics(uint32_t port) {
  char error[256] = "";
  mg_connection* connection =
      mg_download("127.0.0.1", static_cast<int>(port), 0, error, sizeof(error),
                  "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (connection == nullptr) {
    // Records a failure without stopping the test, so the caller goes on with an empty page.
    ADD_FAILURE() << error;
    return "";
  }
  std::string page;
  char buffer[4096];
  // Zero marks the end of the response and a negative count an error; both end the loop.
  for (int n; (n = mg_read(connection, buffer, sizeof(buffer))) > 0;) {
    page.append(buffer, n);
  }
  mg_close_connection(connection);
  return page;
}

}  // namespace kestrin::testing
