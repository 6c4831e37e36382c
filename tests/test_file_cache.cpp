// The server's short-lived cache of open file descriptors: a file asked for again is served
// through the descriptor kept from the last response, and never stale — a file replaced by
// rename, rewritten in place with the same size in the same second, grown, shrunk or deleted is
// answered as it is now.  Kept descriptors close shortly after the last use, and their number
// stays bounded however many files are asked for.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {
// The path whose stat calls are counted (the executable's stat stands in front of the system's).
std::mutex watch_mu;
std::string watched;
int watched_stats = 0;

int stats_of_watched() {
  std::lock_guard<std::mutex> lock(watch_mu);
  return watched_stats;
}
}  // namespace

extern "C" int stat(const char* path, struct stat* st) {
  using fn = int (*)(const char*, struct stat*);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "stat"));
  {
    std::lock_guard<std::mutex> lock(watch_mu);
    if (!watched.empty() && watched == path) ++watched_stats;
  }
  return real(path, st);
}

// Reads of file bytes on the loop thread, counted while `counting_reads` is set (the server's loop
// is the only reader of files here).
std::atomic<bool> counting_reads{false};
std::atomic<int> loop_reads{0};

extern "C" ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "preadv2"));
  if (counting_reads) ++loop_reads;
  return real(fd, iov, iovcnt, offset, flags);
}

namespace {

// A thread-sanitizer build opens every file on the thread pool, whose descriptors are not kept:
// the answers must be just as fresh, without a descriptor to look at.
#if defined(__SANITIZE_THREAD__)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

http_server* g_server = nullptr;
std::atomic<int32_t> last_id{0};
pt::Collected<std::pair<int32_t, int>> ends;

int record_end(http_request* request, int result) {
  ends.add({request->id, result});
  return 0;
}

int take_request(http_request* request) {
  last_id = request->id;
  return 0;
}

// Descriptors of this process open on `path`.
int open_on(const std::string& path) {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char link[PATH_MAX];
    std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(fd_path.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    link[len] = '\0';
    if (path == link) ++n;
  }
  closedir(dir);
  return n;
}

void write_in_place(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

void replace_by_rename(const std::string& path, const std::string& data) {
  std::string tmp = pt::write_temp_file("replacement.tmp", data);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

class FileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    ends.clear();
    last_id = 0;
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
    baseline_fds_ = pt::open_fd_count();
  }
  void TearDown() override {
    // Kept descriptors close shortly after their last use, with the server still running.
    EXPECT_TRUE(pt::wait_until([this] { return pt::open_fd_count() <= baseline_fds_; }))
        << pt::open_fd_count() << " open, " << baseline_fds_ << " before";
    server_.reset();
  }
  // One request on a connection of its own; returns what came before the close.
  std::string fetch(const std::string& path, const char* method = "GET", const std::string& lines = "") {
    pt::RawClient client(server_->port());
    int32_t before = last_id;
    EXPECT_TRUE(client.send(std::string(method) + " /f HTTP/1.1\r\nHost: a\r\n" + lines + "\r\n"));
    EXPECT_TRUE(pt::wait_until([&] { return last_id != before; }));
    size_t told = ends.size();
    EXPECT_EQ(http_file_send_start(g_server, last_id, path.c_str(), record_end, nullptr), 0);
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen));
    EXPECT_TRUE(ends.wait_size(told + 1));
    return seen;
  }
  int last_result() { return ends.at(ends.size() - 1).second; }
  // A path that names no file now: nothing is written, the request stays the host's (a 404).
  void expect_not_served(const std::string& path) {
    pt::RawClient client(server_->port());
    int32_t before = last_id;
    ASSERT_TRUE(client.send("GET /f HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(pt::wait_until([&] { return last_id != before; }));
    size_t told = ends.size();
    EXPECT_EQ(http_file_send_start(g_server, last_id, path.c_str(), record_end, nullptr), 0);
    ASSERT_TRUE(ends.wait_size(told + 1));
    EXPECT_EQ(last_result(), -1);
    EXPECT_EQ(http_response_status(g_server, last_id, 404, "Not Found", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 404 Not Found");
  }
  std::unique_ptr<pt::LoopServer> server_;
  int baseline_fds_ = 0;
};

// Every change of the file between two responses shows in the second one, however soon it
// comes after the first (the same second, the same size).
TEST_F(FileCache, NeverServesAChangedOrReplacedFile) {
  struct Change {
    const char* name;
    void (*apply)(const std::string& path, const std::string& next);
    size_t next_size;
  } changes[] = {
      {"replaced_by_rename_same_size", replace_by_rename, 3000},
      {"replaced_by_rename_other_size", replace_by_rename, 1234},
      {"rewritten_in_place_same_size", write_in_place, 3000},
      {"grown_in_place", write_in_place, 9000},
      {"shrunk_in_place", write_in_place, 10},
  };
  int round = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::string first(3000, static_cast<char>('a' + round++));
    std::string path = pt::write_temp_file(std::string(c.name) + ".bin", first);
    EXPECT_EQ(pt::body_of(fetch(path)), first);
    EXPECT_EQ(last_result(), 0);
    // The descriptor stays open for the next response.
    EXPECT_EQ(open_on(path), kKeeps ? 1 : 0);
    std::string next(c.next_size, static_cast<char>('A' + round));
    c.apply(path, next);
    std::string seen = fetch(path);
    EXPECT_EQ(pt::body_of(seen), next);
    EXPECT_NE(seen.find("Content-Length: " + std::to_string(next.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(last_result(), 0);
    // And once more, now through the descriptor of the new file.
    EXPECT_EQ(pt::body_of(fetch(path)), next);
  }
}

// A deleted file is not found although its descriptor was kept; its descriptor goes.  So is a
// path that names a folder or a device now: nothing is written, and the host answers instead.
TEST_F(FileCache, DeletedOrReplacedByANonFileIsNotServed) {
  for (const char* now : {"deleted", "folder", "device"}) {
    SCOPED_TRACE(now);
    std::string data(500, 'd');
    std::string path = pt::write_temp_file(std::string(now) + ".bin", data);
    EXPECT_EQ(pt::body_of(fetch(path)), data);
    EXPECT_EQ(open_on(path), kKeeps ? 1 : 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (std::string(now) == "folder") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (std::string(now) == "device") {
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    }
    expect_not_served(path);
    // Counted on the loop thread, which is closing the connection's socket meanwhile: a
    // descriptor number it gives back may be the one the count opens.
    int open = -1;
    server_->on_loop([&] { open = open_on(path); });
    EXPECT_EQ(open, 0);
    // The next file of that name is served as it is, not as the descriptor once kept.
    if (std::string(now) == "folder") rmdir(path.c_str());
    unlink(path.c_str());
    std::string next(40, 'n');
    ASSERT_EQ(rename(pt::write_temp_file("next.tmp", next).c_str(), path.c_str()), 0);
    EXPECT_EQ(pt::body_of(fetch(path)), next);
  }
}

// The responses of a path started in one loop pass share one look at the path; the next pass
// looks again, so a file replaced in between is served as it is now, to every response of that
// pass.
TEST_F(FileCache, OneLookAtThePathPerPass) {
  if (!kKeeps) GTEST_SKIP() << "no descriptor is kept in this build";
  std::string first(2000, 'p');
  std::string path = pt::write_temp_file("per_pass.bin", first);
  EXPECT_EQ(pt::body_of(fetch(path)), first);  // now kept
  {
    std::lock_guard<std::mutex> lock(watch_mu);
    watched = path;
    watched_stats = 0;
  }
  // Three requests waiting, answered from one callback on the loop thread: one pass.
  auto answer_in_one_pass = [&](const std::string& expected) {
    std::vector<std::unique_ptr<pt::RawClient>> clients;
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<pt::RawClient>(server_->port()));
      int32_t before = last_id;
      ASSERT_TRUE(clients.back()->send("GET /f HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_TRUE(pt::wait_until([&] { return last_id != before; }));
      ids.push_back(last_id);
    }
    size_t told = ends.size();
    server_->on_loop([&] {
      for (int32_t id : ids) EXPECT_EQ(http_file_send_start(g_server, id, path.c_str(), record_end, nullptr), 0);
    });
    for (auto& c : clients) {
      std::string seen;
      EXPECT_TRUE(c->wait_closed(3000, &seen));
      EXPECT_EQ(pt::body_of(seen), expected);
    }
    EXPECT_TRUE(ends.wait_size(told + 3));
  };
  answer_in_one_pass(first);
  EXPECT_EQ(stats_of_watched(), 1);
  std::string next(700, 'q');
  replace_by_rename(path, next);
  answer_in_one_pass(next);
  // The new file's descriptor, opened in that pass, stands for the path for the rest of it.
  EXPECT_EQ(stats_of_watched(), 2);
  std::lock_guard<std::mutex> lock(watch_mu);
  watched.clear();
}

// Answers to HEAD and repeated GETs on one kept-alive connection, and many files: every answer
// exact, the kept descriptors bounded.
TEST_F(FileCache, ManyFilesStayBounded) {
  std::vector<std::string> paths;
  for (int i = 0; i < 80; ++i)
    paths.push_back(pt::write_temp_file("many" + std::to_string(i) + ".bin",
                                        std::string(100 + i, static_cast<char>('0' + i % 10))));
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string seen = fetch(paths[i], i % 7 == 0 ? "HEAD" : "GET");
      EXPECT_EQ(pt::body_of(seen),
                i % 7 == 0 ? std::string() : std::string(100 + i, static_cast<char>('0' + i % 10)));
      EXPECT_NE(seen.find("Content-Length: " + std::to_string(100 + i) + "\r\n"), std::string::npos);
      EXPECT_LE(pt::open_fd_count(), baseline_fds_ + 40);
    }
  }
}

// A small file's bytes, once kept, serve GET, HEAD and ranges without reading the file; any
// change of the file ends that, however it is made: the next response is the file as it is now.
TEST_F(FileCache, KeptBytesNeverOutliveAChange) {
  if (!kKeeps) GTEST_SKIP() << "no descriptor is kept in this build";
  auto same_size_old_times = [](const std::string& path, const std::string& next) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    write_in_place(path, next);
    // The modification time set back: only the change time tells.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto truncate_to = [](const std::string& path, const std::string& next) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(next.size())), 0);
  };
  auto remove = [](const std::string& path, const std::string&) { ASSERT_EQ(unlink(path.c_str()), 0); };
  struct Change {
    const char* name;
    std::function<void(const std::string&, const std::string&)> apply;
    size_t next_size;  // 0: no file any more
    bool kept_start;   // the file is then the start of what it was
  } changes[] = {
      {"rewritten_in_place_same_size", write_in_place, 3000, false},
      {"rewritten_in_place_same_size_and_times", same_size_old_times, 3000, false},
      {"replaced_by_rename_same_size", replace_by_rename, 3000, false},
      {"truncated", truncate_to, 1000, true},
      {"removed", remove, 0, false},
  };
  std::vector<std::string> paths, firsts;
  for (size_t i = 0; i < std::size(changes); ++i) {
    firsts.push_back(std::string(3000, static_cast<char>('a' + i)));
    for (size_t k = 0; k < firsts.back().size(); k += 7) firsts.back()[k] = static_cast<char>('0' + k % 10);
    paths.push_back(pt::write_temp_file(std::string("kept_") + changes[i].name + ".bin", firsts.back()));
  }
  // Bytes are kept only of a file whose last change lies clearly behind: a file system with
  // whole-second times needs longer.
  struct stat st;
  ASSERT_EQ(stat(paths[0].c_str(), &st), 0);
  usleep(st.st_ctim.tv_nsec || st.st_mtim.tv_nsec ? 200 * 1000 : 2200 * 1000);

  // Reads of the file while one response is fetched.
  auto reads_of = [&](const std::function<void()>& fetch_one) {
    loop_reads = 0;
    counting_reads = true;
    fetch_one();
    counting_reads = false;
    return loop_reads.load();
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    const Change& c = changes[i];
    SCOPED_TRACE(c.name);
    const std::string& path = paths[i];
    const std::string& first = firsts[i];
    // The first response opens the file, a later one keeps its bytes (an entry unused for a
    // while closes, so this may take a few tries on a busy machine).
    bool from_memory = false;
    for (int tries = 0; tries < 20 && !from_memory; ++tries)
      from_memory = reads_of([&] { EXPECT_EQ(pt::body_of(fetch(path)), first); }) == 0;
    ASSERT_TRUE(from_memory);
    std::string head;
    EXPECT_EQ(reads_of([&] { head = fetch(path, "HEAD"); }), 0);
    EXPECT_EQ(pt::body_of(head), "");
    EXPECT_NE(head.find("Content-Length: 3000\r\n"), std::string::npos);
    std::string part;
    EXPECT_EQ(reads_of([&] { part = fetch(path, "GET", "Range: bytes=1000-1999\r\n"); }), 0);
    EXPECT_EQ(pt::status_line(part),
              "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource");
    EXPECT_EQ(pt::body_of(part), first.substr(1000, 1000));
    EXPECT_EQ(pt::body_of(fetch(path, "GET", "Range: bytes=-10\r\n")), first.substr(2990));

    std::string next = c.kept_start ? first.substr(0, c.next_size)
                                    : std::string(c.next_size, static_cast<char>('A' + i));
    c.apply(path, next);
    if (c.next_size == 0) {
      expect_not_served(path);
      continue;
    }
    for (const char* method : {"GET", "HEAD", "GET"}) {
      std::string seen = fetch(path, method);
      EXPECT_EQ(pt::body_of(seen), std::string(method) == "HEAD" ? "" : next) << method;
      EXPECT_NE(seen.find("Content-Length: " + std::to_string(next.size()) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(pt::body_of(fetch(path, "GET", "Range: bytes=100-199\r\n")), next.substr(100, 100));
  }
}

// A file rewritten with the same size right after it was written may keep both its times (the
// file system's clock ticks coarsely): whatever responses came between, the rewrite is served.
TEST_F(FileCache, RewriteWithinAClockTickIsServed) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::string first(2000, static_cast<char>('a' + round));
    std::string path = pt::write_temp_file("tick" + std::to_string(round) + ".bin", first);
    EXPECT_EQ(pt::body_of(fetch(path)), first);
    EXPECT_EQ(pt::body_of(fetch(path)), first);
    std::string next(2000, static_cast<char>('A' + round));
    write_in_place(path, next);
    EXPECT_EQ(pt::body_of(fetch(path)), next);
  }
}

}  // namespace
