// Load generator for the update protocol, against a server on the loopback.
//
//   zv_bench_protocol_load fixture DIR
//       makes the release folder of the network benchmark: big-1GiB.bin,
//       small-4KiB.bin and list/dNN/fNNNN.txt (20 x 1000 files of a few hundred bytes)
//   zv_bench_protocol_load load --port P [--connections C] [--threads T] [--seconds S]
//                               [--requests N] (--file NAME [--expect PATH] [--compare] | --list)
//       closed loop: each connection sends one request, reads the whole reply, and
//       sends the next, until S seconds are over or it has sent N requests
//   zv_bench_protocol_load idle --port P --connections C --file NAME --expect PATH
//                               --ready-file PATH --go-file PATH [--compare]
//       opens C connections and leaves them idle, writes the ready file, waits for
//       the go file, then sends one request on every connection; the connects go
//       in batches of --open-batch (8) with --open-pause-us (2000) between batches
//
// Prints `key value` lines. Every reply is checked: its code, its length (the size of
// the --expect file, or the same length every time for the list) and, with
// --compare, its bytes. Times are taken with steady_clock; MB is 10^6 bytes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BenchRandom.h"
#include "platform/FileDescriptor.h"
#include "protocol/UpdateProtocol.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using zv::kReplyHeaderSize;

constexpr size_t kReceiveBufferSize = size_t{1} << 20;
// Reads per readiness event, so that one connection streaming a large file cannot
// keep the others of its thread waiting.
constexpr int kReadsPerEvent = 4;
constexpr int kMaxEvents = 256;
constexpr uint64_t kDefaultRequestsPerConnection = 10'000'000;
constexpr std::chrono::seconds kDefaultGrace{30};
constexpr std::chrono::seconds kIdleOpenLimit{180};
constexpr std::chrono::seconds kIdleGoWaitLimit{180};
constexpr std::chrono::milliseconds kSlowConnect{500};
constexpr int kMaxFailedConnectsInARow = 20;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBigFileSize = 1024 * kMiB;
constexpr size_t kSmallFileSize = 4096;
constexpr int kListFolders = 20;
constexpr int kListFilesPerFolder = 1000;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

using TFd = zv::TFileDescriptor;

// A read-only view of a whole file, for checking reply bodies against it.
class TMappedFile {
 public:
  explicit TMappedFile(const std::string& path) {
    const TFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) ThrowErrno("open " + path);
    struct stat st {};
    if (fstat(file.Get(), &st) != 0) ThrowErrno("fstat " + path);
    Size = static_cast<size_t>(st.st_size);
    if (Size == 0) return;
    void* data = mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, file.Get(), 0);
    if (data == MAP_FAILED) ThrowErrno("mmap " + path);
    Data = static_cast<const char*>(data);
  }
  ~TMappedFile() {
    if (Data) munmap(const_cast<char*>(Data), Size);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  std::string_view View() const { return {Data, Size}; }

 private:
  const char* Data = nullptr;
  size_t Size = 0;
};

using zv::bench::TRandom;

// --- command line ---------------------------------------------------------------------------

class TArguments {
 public:
  // Takes `--key value` pairs; the flags in `flags` take no value.
  TArguments(std::span<char*> words, std::initializer_list<std::string_view> known,
             std::initializer_list<std::string_view> flags) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string_view word = words[i];
      if (!word.starts_with("--")) throw std::invalid_argument("unexpected " + std::string(word));
      const std::string key(word.substr(2));
      const bool isFlag = std::find(flags.begin(), flags.end(), key) != flags.end();
      if (!isFlag && std::find(known.begin(), known.end(), key) == known.end()) {
        throw std::invalid_argument("unknown option --" + key);
      }
      if (isFlag) {
        Flags.insert(key);
      } else if (i + 1 < words.size()) {
        Values[key] = words[++i];
      } else {
        throw std::invalid_argument("--" + key + " needs a value");
      }
    }
  }

  bool Has(const std::string& key) const { return Values.contains(key) || Flags.contains(key); }

  std::string Text(const std::string& key) const {
    const auto found = Values.find(key);
    if (found == Values.end()) throw std::invalid_argument("--" + key + " is required");
    return found->second;
  }

  uint64_t Number(const std::string& key, std::optional<uint64_t> fallback = {}) const {
    if (!Has(key)) {
      if (fallback) return *fallback;
      throw std::invalid_argument("--" + key + " is required");
    }
    return std::stoull(Text(key));
  }

 private:
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
};

// --- fixture --------------------------------------------------------------------------------

void WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) ThrowErrno("write " + path.string());
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

TFd CreateFile(const fs::path& path) {
  TFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowErrno("create " + path.string());
  return file;
}

void WriteRandomFile(const fs::path& path, size_t size, TRandom& random) {
  const TFd file = CreateFile(path);
  std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
  for (size_t written = 0; written < size;) {
    for (auto& word : block) word = random.Next();
    const size_t chunk = std::min(size - written, kMiB);
    WriteAll(file.Get(), {reinterpret_cast<const char*>(block.data()), chunk}, path);
    written += chunk;
  }
}

// Text of 200 to 599 bytes, different in every file, so that no two digests match.
std::string SmallFileText(int folder, int file, TRandom& random) {
  std::string text = "folder " + std::to_string(folder) + ", file " + std::to_string(file) + "\n";
  const size_t size = 200 + random.Next() % 400;
  while (text.size() < size) text += static_cast<char>('a' + random.Next() % 26);
  text += '\n';
  return text;
}

int MakeFixture(const fs::path& root) {
  const auto start = Clock::now();
  TRandom random(20270101);
  fs::create_directories(root);
  WriteRandomFile(root / "big-1GiB.bin", kBigFileSize, random);
  WriteRandomFile(root / "small-4KiB.bin", kSmallFileSize, random);
  for (int folder = 0; folder < kListFolders; ++folder) {
    char folderName[16];
    std::snprintf(folderName, sizeof folderName, "d%02d", folder);
    const fs::path folderPath = root / "list" / folderName;
    fs::create_directories(folderPath);
    for (int file = 0; file < kListFilesPerFolder; ++file) {
      char fileName[16];
      std::snprintf(fileName, sizeof fileName, "f%04d.txt", file);
      const fs::path path = folderPath / fileName;
      WriteAll(CreateFile(path).Get(), SmallFileText(folder, file, random), path);
    }
  }
  std::printf("fixture_files %d\n", kListFolders * kListFilesPerFolder + 2);
  std::printf("fixture_s %.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// --- connections ----------------------------------------------------------------------------

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) ThrowErrno("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ThrowErrno("setrlimit");
}

// Blocking connect, then non-blocking from there on; the request frames are small
// enough that Nagle's algorithm would only add delay.
TFd ConnectLoopback(uint16_t port) {
  TFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) ThrowErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowErrno("connect 127.0.0.1:" + std::to_string(port));
  }
  const int one = 1;
  if (setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    ThrowErrno("TCP_NODELAY");
  }
  if (fcntl(sock.Get(), F_SETFL, fcntl(sock.Get(), F_GETFL) | O_NONBLOCK) != 0) {
    ThrowErrno("O_NONBLOCK");
  }
  return sock;
}

// What every connection of a run asks and expects; shared read-only by the threads.
struct TPlan {
  std::string Frame;
  uint8_t ExpectedCode = zv::rspFileData;
  std::optional<uint64_t> ExpectedLength;
  std::optional<std::string_view> ExpectedBody;  // compared byte for byte when set
  uint64_t RequestsPerConnection = 1;
  Clock::time_point Deadline;  // no request starts after this
  Clock::time_point HardStop;  // replies still missing then are given up
};

struct TStats {
  uint64_t Answered = 0;  // replies with the expected code, length and bytes
  uint64_t WrongCode = 0;
  uint64_t WrongLength = 0;
  uint64_t WrongBytes = 0;
  uint64_t ExtraBytes = 0;  // bytes after a whole reply, when none was asked for
  uint64_t ClosedByServer = 0;
  uint64_t SocketErrors = 0;
  uint64_t Unfinished = 0;  // requests still unanswered at the hard stop
  uint64_t BodyBytes = 0;
  uint64_t MinBody = std::numeric_limits<uint64_t>::max();
  uint64_t MaxBody = 0;
  std::vector<int64_t> LatencyNs;

  uint64_t Errors() const {
    return WrongCode + WrongLength + WrongBytes + ExtraBytes + ClosedByServer + SocketErrors +
           Unfinished;
  }

  void Add(const TStats& other) {
    Answered += other.Answered;
    WrongCode += other.WrongCode;
    WrongLength += other.WrongLength;
    WrongBytes += other.WrongBytes;
    ExtraBytes += other.ExtraBytes;
    ClosedByServer += other.ClosedByServer;
    SocketErrors += other.SocketErrors;
    Unfinished += other.Unfinished;
    BodyBytes += other.BodyBytes;
    MinBody = std::min(MinBody, other.MinBody);
    MaxBody = std::max(MaxBody, other.MaxBody);
    LatencyNs.insert(LatencyNs.end(), other.LatencyNs.begin(), other.LatencyNs.end());
  }
};

// One connection of the closed loop: at most one request out at a time.
class TConnection {
 public:
  TConnection(TFd socket, const TPlan& plan) : Sock(std::move(socket)), Plan(&plan) {}

  int Fd() const { return Sock.Get(); }
  // Waiting for a reply.
  bool Busy() const { return Waiting; }

  // Sends the next request when the plan allows one; false when it does not.
  bool SendNext(TStats& stats) {
    const auto now = Clock::now();
    if (Failed || !MaySendMore(now)) return false;
    if (!SendFrame(stats)) return false;
    ++Sent;
    Waiting = true;
    HeaderGot = 0;
    BodyGot = 0;
    Started = now;
    return true;
  }

  // Reads what has arrived; sends the next request after a whole reply.
  void OnReadable(std::span<char> buffer, TStats& stats) {
    for (int i = 0; i < kReadsPerEvent && !Failed; ++i) {
      const ssize_t got = recv(Sock.Get(), buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0) return Fail(stats.SocketErrors);
      if (got == 0) return Fail(stats.ClosedByServer);
      Consume({buffer.data(), static_cast<size_t>(got)}, stats);
    }
  }

  void GiveUp(TStats& stats) {
    if (Waiting && !Failed) Fail(stats.Unfinished);
  }

 private:
  bool MaySendMore(Clock::time_point now) const {
    return Sent < Plan->RequestsPerConnection && now < Plan->Deadline;
  }

  // The frame is a few dozen bytes and the socket has nothing else queued, so it
  // nearly always leaves in one call; the wait below is for the rare rest.
  bool SendFrame(TStats& stats) {
    std::string_view rest = Plan->Frame;
    while (!rest.empty()) {
      const ssize_t put = send(Sock.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put > 0) {
        rest.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable()) continue;
      Fail(stats.SocketErrors);
      return false;
    }
    return true;
  }

  bool WaitWritable() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Plan->HardStop - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{Sock.Get(), POLLOUT, 0};
    return poll(&entry, 1, static_cast<int>(left.count())) == 1;
  }

  void Consume(std::string_view data, TStats& stats) {
    while (!data.empty() && !Failed) {
      if (!Waiting) return Fail(stats.ExtraBytes);
      if (HeaderGot < kReplyHeaderSize) {
        data = TakeHeader(data, stats);
        continue;
      }
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(data.size(), BodyLength - BodyGot));
      if (Plan->ExpectedBody && Plan->ExpectedBody->substr(BodyGot, take) != data.substr(0, take)) {
        return Fail(stats.WrongBytes);
      }
      BodyGot += take;
      data.remove_prefix(take);
      if (BodyGot == BodyLength) CompleteReply(stats);
    }
  }

  std::string_view TakeHeader(std::string_view data, TStats& stats) {
    const size_t take = std::min(data.size(), kReplyHeaderSize - HeaderGot);
    std::memcpy(Header.data() + HeaderGot, data.data(), take);
    HeaderGot += take;
    data.remove_prefix(take);
    if (HeaderGot < kReplyHeaderSize) return data;
    zv::TReplyHeader reply;
    try {
      reply = zv::ParseReplyHeader(
          std::string_view(reinterpret_cast<const char*>(Header.data()), Header.size()));
    } catch (const std::exception&) {
      Fail(stats.WrongCode);
      return data;
    }
    BodyLength = reply.Length;
    if (reply.Code != Plan->ExpectedCode) {
      Fail(stats.WrongCode);
    } else if (Plan->ExpectedLength && BodyLength != *Plan->ExpectedLength) {
      Fail(stats.WrongLength);
    } else if (BodyLength == 0) {
      CompleteReply(stats);
    }
    return data;
  }

  void CompleteReply(TStats& stats) {
    stats.LatencyNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Started).count());
    ++stats.Answered;
    stats.BodyBytes += BodyLength;
    stats.MinBody = std::min(stats.MinBody, BodyLength);
    stats.MaxBody = std::max(stats.MaxBody, BodyLength);
    Waiting = false;
    SendNext(stats);
  }

  // A connection that went wrong once is not used again: its stream position is lost.
  void Fail(uint64_t& counter) {
    ++counter;
    Failed = true;
    Waiting = false;
  }

  TFd Sock;
  const TPlan* Plan;
  uint64_t Sent = 0;
  bool Waiting = false;
  bool Failed = false;
  std::array<uint8_t, kReplyHeaderSize> Header{};
  size_t HeaderGot = 0;
  uint64_t BodyLength = 0;
  uint64_t BodyGot = 0;
  Clock::time_point Started;
};

class TEpoll {
 public:
  TEpoll() : Fd(epoll_create1(EPOLL_CLOEXEC)) {
    if (Fd.Get() < 0) ThrowErrno("epoll_create1");
  }

  void Watch(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (epoll_ctl(Fd.Get(), EPOLL_CTL_ADD, fd, &event) != 0) ThrowErrno("epoll_ctl");
  }

  void Forget(int fd) { epoll_ctl(Fd.Get(), EPOLL_CTL_DEL, fd, nullptr); }

  std::span<epoll_event> Wait(std::chrono::milliseconds timeout) {
    const int count =
        epoll_wait(Fd.Get(), Events.data(), kMaxEvents, static_cast<int>(timeout.count()));
    if (count < 0 && errno != EINTR) ThrowErrno("epoll_wait");
    return {Events.data(), static_cast<size_t>(std::max(count, 0))};
  }

 private:
  TFd Fd;
  std::array<epoll_event, kMaxEvents> Events{};
};

// Drives its share of the connections on one thread until each is finished or the
// hard stop comes.
class TWorker {
 public:
  TWorker(std::vector<TConnection> connections, const TPlan& plan)
      : Connections(std::move(connections)), Plan(&plan), Buffer(kReceiveBufferSize) {}

  void Run() {
    try {
      Loop();
    } catch (const std::exception& error) {
      Fatal = error.what();
    }
  }

  const TStats& Stats() const { return Totals; }
  const std::string& FatalError() const { return Fatal; }

 private:
  void Loop() {
    for (size_t i = 0; i < Connections.size(); ++i) {
      Poller.Watch(Connections[i].Fd(), i);
      Connections[i].SendNext(Totals);
    }
    size_t busy = CountBusy();
    while (busy > 0 && Clock::now() < Plan->HardStop) {
      for (const epoll_event& event : Poller.Wait(std::chrono::milliseconds(100))) {
        TConnection& connection = Connections[event.data.u64];
        if (!connection.Busy()) continue;
        connection.OnReadable(Buffer, Totals);
        if (!connection.Busy()) {
          Poller.Forget(connection.Fd());
          --busy;
        }
      }
    }
    for (TConnection& connection : Connections) connection.GiveUp(Totals);
  }

  size_t CountBusy() const {
    return static_cast<size_t>(std::count_if(Connections.begin(), Connections.end(),
                                             [](const TConnection& c) { return c.Busy(); }));
  }

  std::vector<TConnection> Connections;
  const TPlan* Plan;
  std::vector<char> Buffer;
  TEpoll Poller;
  TStats Totals;
  std::string Fatal;
};

struct TRunResult {
  TStats Stats;
  double Seconds = 0;
};

// Spreads the connections over the threads and runs them all to the end.
TRunResult RunClosedLoop(std::vector<TFd> sockets, size_t threadCount, const TPlan& plan) {
  threadCount = std::clamp<size_t>(threadCount, 1, std::max<size_t>(sockets.size(), 1));
  std::vector<std::vector<TConnection>> shares(threadCount);
  for (size_t i = 0; i < sockets.size(); ++i) {
    shares[i % threadCount].emplace_back(std::move(sockets[i]), plan);
  }
  std::vector<TWorker> workers;
  workers.reserve(threadCount);
  for (auto& share : shares) workers.emplace_back(std::move(share), plan);

  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (TWorker& worker : workers) threads.emplace_back([&worker] { worker.Run(); });
  }
  TRunResult result;
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const TWorker& worker : workers) {
    if (!worker.FatalError().empty()) throw std::runtime_error(worker.FatalError());
    result.Stats.Add(worker.Stats());
  }
  return result;
}

double PercentileUs(std::vector<int64_t>& sortedNs, double fraction) {
  if (sortedNs.empty()) return 0;
  const auto rank = static_cast<size_t>(fraction * static_cast<double>(sortedNs.size()));
  return static_cast<double>(sortedNs[std::min(rank, sortedNs.size() - 1)]) / 1000.0;
}

void PrintResult(TRunResult& result) {
  TStats& stats = result.Stats;
  std::sort(stats.LatencyNs.begin(), stats.LatencyNs.end());
  std::printf("answered %llu\n", static_cast<unsigned long long>(stats.Answered));
  std::printf("errors %llu\n", static_cast<unsigned long long>(stats.Errors()));
  const std::pair<const char*, uint64_t> errorKinds[] = {
      {"errors_wrong_code", stats.WrongCode},   {"errors_wrong_length", stats.WrongLength},
      {"errors_wrong_bytes", stats.WrongBytes}, {"errors_extra_bytes", stats.ExtraBytes},
      {"errors_closed", stats.ClosedByServer},  {"errors_socket", stats.SocketErrors},
      {"errors_unfinished", stats.Unfinished}};
  for (const auto& [name, count] : errorKinds) {
    std::printf("%s %llu\n", name, static_cast<unsigned long long>(count));
  }
  std::printf("elapsed_s %.4f\n", result.Seconds);
  std::printf("requests_per_s %.1f\n", static_cast<double>(stats.Answered) / result.Seconds);
  std::printf("mb_per_s %.1f\n", static_cast<double>(stats.BodyBytes) / 1e6 / result.Seconds);
  std::printf("body_bytes %llu\n", static_cast<unsigned long long>(stats.BodyBytes));
  std::printf("reply_body_min %llu\n",
              static_cast<unsigned long long>(stats.Answered ? stats.MinBody : 0));
  std::printf("reply_body_max %llu\n", static_cast<unsigned long long>(stats.MaxBody));
  std::printf("latency_p50_us %.1f\n", PercentileUs(stats.LatencyNs, 0.50));
  std::printf("latency_p99_us %.1f\n", PercentileUs(stats.LatencyNs, 0.99));
  std::printf("latency_max_us %.1f\n", PercentileUs(stats.LatencyNs, 1.0));
  std::fflush(stdout);
}

// --- modes ----------------------------------------------------------------------------------

// The request, the checks and the time limits shared by the load and idle modes.
struct TRequestSetup {
  TPlan Plan;
  std::optional<TMappedFile> Expected;
};

void SetUpRequest(const TArguments& arguments, TRequestSetup& setup) {
  TPlan& plan = setup.Plan;
  if (arguments.Has("list")) {
    plan.Frame = zv::FileListRequestFrame();
    plan.ExpectedCode = zv::rspFileList;
    return;
  }
  // The fixture's names are ASCII, which code page 936 spells byte for byte.
  plan.Frame = zv::FileRequestFrame(arguments.Text("file"));
  plan.ExpectedCode = zv::rspFileData;
  if (!arguments.Has("expect")) return;
  setup.Expected.emplace(arguments.Text("expect"));
  plan.ExpectedLength = setup.Expected->View().size();
  if (arguments.Has("compare")) plan.ExpectedBody = setup.Expected->View();
}

std::vector<TFd> OpenConnections(uint16_t port, size_t count) {
  std::vector<TFd> sockets;
  sockets.reserve(count);
  for (size_t i = 0; i < count; ++i) sockets.push_back(ConnectLoopback(port));
  return sockets;
}

int Load(const TArguments& arguments) {
  RaiseOpenFileLimit();
  TRequestSetup setup;
  SetUpRequest(arguments, setup);
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  std::vector<TFd> sockets = OpenConnections(port, arguments.Number("connections", 1));

  const auto start = Clock::now();
  setup.Plan.RequestsPerConnection = arguments.Number("requests", kDefaultRequestsPerConnection);
  setup.Plan.Deadline = start + std::chrono::seconds(arguments.Number("seconds", 10));
  setup.Plan.HardStop = setup.Plan.Deadline + kDefaultGrace;
  TRunResult result = RunClosedLoop(std::move(sockets), arguments.Number("threads", 1), setup.Plan);
  PrintResult(result);
  return result.Stats.Errors() == 0 ? 0 : 3;
}

struct TOpenReport {
  std::vector<TFd> Sockets;
  uint64_t Failed = 0;
  uint64_t Slow = 0;
  Clock::duration Longest{};
  Clock::duration Total{};
  std::string LastError;
};

struct TOpenPace {
  size_t Batch = 8;
  std::chrono::microseconds Pause{2000};
};

// Opens one connection after another in small batches with a pause between them.
// The server listens with a short accept queue (15); a client that connects faster
// than the server accepts overflows it, and each overflow costs the connect a SYN
// retransmission (1 s and more). The pause lets the accepts keep up; --open-pause-us 0
// shows the unpaced behaviour. Gives up after a run of failures (out of ports or
// descriptors) or the time limit.
TOpenReport OpenIdleConnections(uint16_t port, size_t count, const TOpenPace& pace) {
  TOpenReport report;
  report.Sockets.reserve(count);
  const auto start = Clock::now();
  int failedInARow = 0;
  while (report.Sockets.size() < count && failedInARow < kMaxFailedConnectsInARow &&
         Clock::now() - start < kIdleOpenLimit) {
    const auto before = Clock::now();
    try {
      report.Sockets.push_back(ConnectLoopback(port));
      failedInARow = 0;
    } catch (const std::system_error& error) {
      ++report.Failed;
      ++failedInARow;
      report.LastError = error.what();
    }
    const auto took = Clock::now() - before;
    report.Longest = std::max(report.Longest, took);
    if (took >= kSlowConnect) ++report.Slow;
    if (pace.Batch > 0 && report.Sockets.size() % pace.Batch == 0) {
      std::this_thread::sleep_for(pace.Pause);
    }
  }
  report.Total = Clock::now() - start;
  return report;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  const TFd file = CreateFile(path);
  WriteAll(file.Get(), text, path);
}

// True when the go file appeared before the time limit.
bool WaitForFile(const std::string& path) {
  const auto start = Clock::now();
  while (Clock::now() - start < kIdleGoWaitLimit) {
    std::error_code error;
    if (fs::exists(path, error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Idle(const TArguments& arguments) {
  RaiseOpenFileLimit();
  TRequestSetup setup;
  SetUpRequest(arguments, setup);
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  const size_t wanted = arguments.Number("connections");

  const TOpenPace pace{arguments.Number("open-batch", 8),
                       std::chrono::microseconds(arguments.Number("open-pause-us", 2000))};
  TOpenReport open = OpenIdleConnections(port, wanted, pace);
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf("opened %zu\n", open.Sockets.size());
  std::printf("open_failed %llu\n", static_cast<unsigned long long>(open.Failed));
  if (!open.LastError.empty()) std::printf("open_last_error %s\n", open.LastError.c_str());
  std::printf("open_s %.3f\n", std::chrono::duration<double>(open.Total).count());
  std::printf("connect_max_ms %.1f\n", Ms(open.Longest).count());
  std::printf("connect_slow %llu\n", static_cast<unsigned long long>(open.Slow));
  std::fflush(stdout);

  WriteTextFile(arguments.Text("ready-file"), std::to_string(open.Sockets.size()) + "\n");
  std::printf("go_seen %d\n", WaitForFile(arguments.Text("go-file")) ? 1 : 0);

  const auto start = Clock::now();
  setup.Plan.RequestsPerConnection = 1;
  setup.Plan.Deadline = start + kDefaultGrace;
  setup.Plan.HardStop = setup.Plan.Deadline;
  const size_t opened = open.Sockets.size();
  TRunResult result =
      RunClosedLoop(std::move(open.Sockets), arguments.Number("threads", 1), setup.Plan);
  PrintResult(result);
  return result.Stats.Errors() == 0 && result.Stats.Answered == opened && opened == wanted ? 0 : 3;
}

int Usage() {
  std::cerr << "usage: zv_bench_protocol_load fixture DIR\n"
               "       zv_bench_protocol_load load --port P [--connections C] [--threads T]\n"
               "           [--seconds S] [--requests N] (--file NAME [--expect PATH] "
               "[--compare] | --list)\n"
               "       zv_bench_protocol_load idle --port P --connections C --file NAME\n"
               "           --expect PATH --ready-file PATH --go-file PATH [--compare]\n"
               "           [--open-batch N] [--open-pause-us U]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  const std::span<char*> rest(argv + 2, static_cast<size_t>(argc - 2));
  try {
    if (mode == "fixture" && rest.size() == 1) return MakeFixture(rest[0]);
    if (mode == "load") {
      return Load(TArguments(
          rest, {"port", "connections", "threads", "seconds", "requests", "file", "expect"},
          {"compare", "list"}));
    }
    if (mode == "idle") {
      return Idle(TArguments(rest,
                             {"port", "connections", "threads", "file", "expect", "ready-file",
                              "go-file", "open-batch", "open-pause-us"},
                             {"compare"}));
    }
  } catch (const std::exception& error) {
    std::cerr << "zv_bench_protocol_load: " << error.what() << "\n";
    return 1;
  }
  return Usage();
}
