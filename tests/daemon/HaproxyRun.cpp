/*
 * Turns the example HAProxy configuration into one a test can run, starts HAProxy on it and reads
 * the servers' states back. The constructor opens the listening socket first, since both the
 * frontend's port and the descriptor number in the configuration come from it, and starts the
 * child only after the configuration is written. Each state query makes a new connection to the
 * stats socket. A query that gets no answer yields an empty map rather than an error, so a test
 * may start waiting before HAProxy is ready.
 */
#include "daemon/HaproxyRun.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/Loopback.h"
#include "support/Wait.h"

namespace zv::test {
namespace {

// Reads errno on entry, so it has to be called before anything else can change it after the
// failing call.
[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A section starts at a line whose first character is neither a blank nor '#'. Empty, indented and
// comment lines leave the current section as it was.
bool StartsSection(std::string_view line) {
  return !line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#';
}

// Strips leading blanks only. The result points into the caller's text and is valid only as long
// as that text is unchanged.
std::string_view Trimmed(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

// `line` with the value after " inter " replaced by `interval`.
std::string WithInterval(std::string line, std::string_view interval) {
  // The space on each side keeps "fastinter" from matching. With "100ms", "default-server inter 2s
  // fall 3" becomes "default-server inter 100ms fall 3"; a value that ends the line is replaced up
  // to its end.
  const std::string key = " inter ";
  const size_t at = line.find(key);
  if (at == std::string::npos) return line;
  const size_t value = at + key.size();
  const size_t end = line.find(' ', value);
  return line.replace(value, end == std::string::npos ? std::string::npos : end - value, interval);
}

// A listening socket on 127.0.0.1 that a child inherits (no close-on-exec).
TFileDescriptor InheritableListener() {
  TFileDescriptor sock(socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  const sockaddr_in address = LoopbackAddress(0);
  // Listening before HAProxy starts lets early connections wait in the backlog instead of being
  // refused.
  if (!sock.Valid() || setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock.Get(), 128) != 0) {
    Fail("listen for HAProxy");
  }
  return sock;
}

// Finds the port the kernel chose for a socket bound to port 0, converted from network byte order.
uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

// One command on HAProxy's stats socket; its whole answer, empty when it gives none.
std::string AskStats(const std::string& socketPath, std::string_view command) {
  TFileDescriptor sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the byte held back provide it.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // A failure here, such as the socket not existing yet, gives an empty answer that callers can
  // retry. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
  // would end the test.
  if (!sock.Valid() ||
      connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(sock.Get(), command.data(), command.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(command.size())) {
    return {};
  }
  std::string answer;
  char chunk[4096];
  // The five seconds limit each wait for more data, not the whole answer; on a timeout, what has
  // arrived so far is returned.
  for (pollfd waiter{sock.Get(), POLLIN, 0}; poll(&waiter, 1, 5000) == 1;) {
    const ssize_t got = recv(sock.Get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;  // the socket closes after one command
    answer.append(chunk, static_cast<size_t>(got));
  }
  return answer;
}

std::string ReadExample() {
  std::ifstream file(ZV_HAPROXY_EXAMPLE);
  std::ostringstream text;
  text << file.rdbuf();
  // A failed open leaves the file stream in a failed state, so this check after the copy still
  // catches it.
  if (!file) throw std::runtime_error(std::string("cannot read ") + ZV_HAPROXY_EXAMPLE);
  return text.str();
}

}  // namespace

std::string ConfigFromExample(std::string_view example, std::string_view global,
                              std::string_view bind, const std::vector<uint16_t>& replicaPorts,
                              std::string_view checkInterval) {
  std::string config(global);
  bool inGlobal = false;
  bool serversWritten = false;
  std::istringstream lines{std::string(example)};
  for (std::string line; std::getline(lines, line);) {
    // Stays true through the indented lines below "global" and is cleared by the next section's
    // header, so the example's whole global section is dropped.
    if (StartsSection(line)) inGlobal = line == "global";
    const std::string_view content = Trimmed(line);
    if (inGlobal) continue;
    if (content.starts_with("bind ")) {
      config += "    bind " + std::string(bind) + "\n";
    } else if (content.starts_with("server ")) {
      // The first server line is replaced by all replicas and later ones by nothing: ports {7001,
      // 7002} give zvud1 and zvud2 however many servers the example lists. Options on the
      // example's server lines are not carried over.
      for (size_t i = 0; !serversWritten && i < replicaPorts.size(); ++i) {
        config += "    server zvud" + std::to_string(i + 1) +
                  " 127.0.0.1:" + std::to_string(replicaPorts[i]) + "\n";
      }
      serversWritten = true;
    } else {
      config += WithInterval(line, checkInterval) + "\n";
    }
  }
  return config;
}

// Listener is declared before FrontPort, so it is already open when LocalPort asks for its port.
THaproxyRun::THaproxyRun(const std::string& folder, const std::vector<uint16_t>& replicaPorts,
                         std::string_view checkInterval)
    : Listener(InheritableListener()),
      FrontPort(LocalPort(Listener.Get())),
      StatsSocket(folder + "/haproxy.sock") {
  const std::string global = "global\n    stats socket " + StatsSocket + " level admin\n\n";
  const std::string configPath = folder + "/haproxy.cfg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // HAProxy reads it. "fd@" tells HAProxy to use the inherited descriptor of that number.
  std::ofstream(configPath) << ConfigFromExample(
      ReadExample(), global, "fd@" + std::to_string(Listener.Get()), replicaPorts, checkInterval);
  // -db: in the foreground, a child of the test, which kills it at the end.
  Child.emplace(std::vector<std::string>{kHaproxyPath, "-db", "-f", configPath});
}

std::map<std::string, int> THaproxyRun::ServerStates() const {
  // "1", a "# be_id be_name srv_id srv_name srv_addr srv_op_state ..." line, then
  // one line per server in those columns.
  std::map<std::string, int> states;
  std::istringstream lines(AskStats(StatsSocket, "show servers state\n"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string backendId, backend, serverId, server, address;
    int state = -1;
    // The leading "1" line has too few fields for this chain of reads and is passed over without a
    // test of its own.
    if (fields >> backendId >> backend >> serverId >> server >> address >> state) {
      states[server] = state;
    }
  }
  return states;
}

bool THaproxyRun::WaitForAll(int state, size_t servers, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        const std::map<std::string, int> states = ServerStates();
        // Without the count, an empty answer would pass the loop below, and so would one that
        // lists only some of the servers.
        if (states.size() != servers) return false;
        for (const auto& [name, current] : states) {
          if (current != state) return false;
        }
        return true;
      },
      timeout);
}

}  // namespace zv::test
