/*
 * Measures how a server shares its bandwidth among groups of clients pulling one file. RunPull
 * parses the groups, sets a common start time slightly ahead and creates one TPuller, with its own
 * thread and blocking socket, per client. The pullers publish their progress through atomics,
 * which the main thread sums per group at each whole second and prints as differences. After the
 * last sample it prints rates and times; destroying the pullers then stops and joins their
 * threads.
 */
#include "Pull.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"

namespace zv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One entry of --groups: Count clients whose addresses run upward from Source, all starting at the
// same offset Start from the run's beginning.
struct TGroup {
  std::string Name;
  size_t Count = 0;
  uint32_t Source = 0;  // host byte order
  std::chrono::milliseconds Start{0};
  bool Again = false;
};

// Empty parts in the middle are kept, but a trailing separator adds none: "a::b" gives three parts
// and "a:b:" two. Empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<TGroup> ParseGroups(const std::string& text) {
  std::vector<TGroup> groups;
  for (const std::string& entry : Split(text, ',')) {
    const std::vector<std::string> fields = Split(entry, ':');
    in_addr address{};
    if (fields.size() != 5 || inet_pton(AF_INET, fields[2].c_str(), &address) != 1 ||
        (fields[4] != "again" && fields[4] != "once")) {
      throw std::invalid_argument("--groups: not NAME:COUNT:SOURCE:START_MS:MODE: " + entry);
    }
    // Host byte order lets RunPull add the client's number to the address.
    groups.push_back({fields[0], std::stoul(fields[1]), ntohl(address.s_addr),
                      std::chrono::milliseconds(std::stoul(fields[3])), fields[4] == "again"});
  }
  return groups;
}

// One client: pulls the file once or again and again; its counters are
// atomics, read by the main thread.
class TPuller {
 public:
  // The lambda copies the request and the other arguments, so the thread does not depend on the
  // caller's string. It also holds this, so the object must stay where it was built; RunPull keeps
  // pullers behind unique_ptr.
  TPuller(uint16_t port, const std::string& request, uint32_t source, Clock::time_point start,
          bool again)
      : Thread([=, this](const std::stop_token& stop) {
          Run(stop, port, request, source, start, again);
        }) {}
  uint64_t Bytes() const { return Got.load(); }
  bool Failed() const { return Broken.load(); }
  // Seconds from its start to its first byte and to its last; -1 until then.
  double FirstByte() const { return FirstAt.load(); }
  double Done() const { return DoneAt.load(); }

 private:
  // Connects at the start time, not before, so the measured times include the handshake. All pulls
  // of an `again` client use this one connection.
  void Run(const std::stop_token& stop, uint16_t port, const std::string& request, uint32_t source,
           Clock::time_point start, bool again) {
    std::this_thread::sleep_until(start);
    try {
      const TFileDescriptor sock = ConnectLoopback(port, {.NoDelay = true, .Source = source});
      do {
        Pull(stop, sock.Get(), request, start);
      } while (again && !stop.stop_requested());
    } catch (const std::exception&) {
      // An error ends this client's pulls for good. It counts as a failure unless the puller was
      // already being stopped.
      if (!stop.stop_requested()) Broken = true;
    }
  }
  // Sends one request and reads its reply, header first, then the body, which is counted and
  // dropped. Returns early when stopped; throws on a failed send, a closed connection or a reply
  // of another kind.
  void Pull(const std::stop_token& stop, int sock, const std::string& request,
            Clock::time_point start) {
    if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    std::string header;
    // The length is unknown until the header is whole; the maximum keeps the loop running until
    // then.
    uint64_t left = UINT64_MAX;
    std::vector<char> buffer(size_t{1} << 16);
    while (left > 0 && !stop.stop_requested()) {
      // Asks for no more than the current part still needs, so body bytes never end up in the
      // header and nothing is read past the reply. With 3 of the 5 header bytes in, it asks for 2;
      // a body of 100,000 bytes is read in pieces of at most 65,536.
      const size_t wanted = header.size() < kReplyHeaderSize
                                ? kReplyHeaderSize - header.size()
                                : static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      const ssize_t got = recv(sock, buffer.data(), wanted, 0);
      if (got <= 0) throw std::runtime_error("closed");
      // Set once: later pulls on the same connection leave it alone.
      if (FirstAt.load() < 0) FirstAt = Seconds(start);
      // Header bytes count too, so the totals are slightly above the file's size.
      Got += static_cast<uint64_t>(got);
      if (header.size() < kReplyHeaderSize) {
        header.append(buffer.data(), static_cast<size_t>(got));
        if (header.size() < kReplyHeaderSize) continue;
        const TReplyHeader parsed = ParseReplyHeader(header);
        if (parsed.Code != rspFileData) throw std::runtime_error("not a file's reply");
        left = parsed.Length;
      } else {
        left -= static_cast<uint64_t>(got);
      }
    }
    // A pull cut short by a stop leaves the time as it was. For an `again` client this holds the
    // end of its latest whole pull.
    if (left == 0) DoneAt = Seconds(start);
  }
  static double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::atomic<uint64_t> Got{0};
  std::atomic<bool> Broken{false};
  std::atomic<double> FirstAt{-1};
  std::atomic<double> DoneAt{-1};
  // Declared last, so the atomics exist before the thread runs, and the thread is stopped and
  // joined before they are destroyed.
  std::jthread Thread;
};

}  // namespace

int RunPull(const TArguments& arguments) {
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  const std::string request = FileRequestFrame(arguments.Text("file"));
  const std::vector<TGroup> groups = ParseGroups(arguments.Text("groups"));
  const auto seconds = static_cast<size_t>(arguments.Number("seconds", 10));
  // The 100 ms leave time to create the threads, so that groups with START_MS 0 can begin
  // together.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  std::vector<std::vector<std::unique_ptr<TPuller>>> pullers(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    for (uint32_t i = 0; i < groups[g].Count; ++i) {
      pullers[g].push_back(std::make_unique<TPuller>(port, request, groups[g].Source + i,
                                                     start + groups[g].Start, groups[g].Again));
    }
  }
  const auto total = [&](size_t g) {
    uint64_t bytes = 0;
    for (const auto& puller : pullers[g]) bytes += puller->Bytes();
    return bytes;
  };
  // Per group, the total at the previous sample and the total at the end of second 0.
  std::vector<uint64_t> before(groups.size(), 0);
  std::vector<uint64_t> afterFirst(groups.size(), 0);
  for (size_t second = 0; second < seconds; ++second) {
    // Waits for an absolute time, so the time spent summing and printing does not add up over the
    // run.
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    for (size_t g = 0; g < groups.size(); ++g) {
      const uint64_t now = total(g);
      std::printf("second_%zu_%s %llu\n", second, groups[g].Name.c_str(),
                  static_cast<unsigned long long>(now - before[g]));
      if (second == 0) afterFirst[g] = now;
      before[g] = now;
    }
  }
  int result = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    // Leaves out the first second, when connections are still starting: a run of 10 seconds
    // divides the bytes of the last 9 by 9. A run of one second has nothing left and prints 0.
    const double perSecond = seconds > 1 ? static_cast<double>(before[g] - afterFirst[g]) /
                                               static_cast<double>(seconds - 1)
                                         : 0;
    std::printf("%s_bytes_per_s %.0f\n", groups[g].Name.c_str(), perSecond);
    double firstByte = 0;
    double done = 0;
    for (const auto& puller : pullers[g]) {
      if (puller->Failed()) result = 3;
      // The slowest client decides, and one client without a first byte makes the result -1 for
      // the whole group: 0.2, -1, 0.5 gives -1. The finish time below works the same way.
      firstByte =
          puller->FirstByte() < 0 || firstByte < 0 ? -1 : std::max(firstByte, puller->FirstByte());
      done = puller->Done() < 0 || done < 0 ? -1 : std::max(done, puller->Done());
    }
    if (!groups[g].Again) {
      std::printf("%s_first_byte_s_max %.3f\n", groups[g].Name.c_str(), firstByte);
      std::printf("%s_done_s_max %.3f\n", groups[g].Name.c_str(), done);
    }
  }
  // Flushed before returning, because the pullers are destroyed on return and joining their
  // threads can take time.
  std::fflush(stdout);
  return result;
}

}  // namespace zv::bench
