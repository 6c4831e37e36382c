// The static nghttp2 of the Windows build: its header and archive are the same version, and a
// server session answers a client's preface under the Windows runtime (the archive links whole,
// its clock and allocation calls included).
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsNghttp2, HeaderAndArchiveAgree) {
  const nghttp2_info* info = nghttp2_version(0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->version_str, NGHTTP2_VERSION);
  EXPECT_EQ(info->version_num, NGHTTP2_VERSION_NUM);
}

TEST(WindowsNghttp2, ServerSessionAnswersAPreface) {
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session* session = nullptr;
  ASSERT_EQ(nghttp2_session_server_new(&session, callbacks, nullptr), 0);
  nghttp2_session_callbacks_del(callbacks);

  nghttp2_settings_entry limit = {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
  EXPECT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &limit, 1), 0);
  // The client's preface followed by its empty SETTINGS frame.
  std::string preface = NGHTTP2_CLIENT_MAGIC;
  preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  EXPECT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(preface.data()), preface.size()),
            static_cast<ssize_t>(preface.size()));

  // Out go the server's SETTINGS and the acknowledgement of the client's.
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  ASSERT_GE(out.size(), 9u + 6u + 9u);
  EXPECT_EQ(out[3], NGHTTP2_SETTINGS);
  EXPECT_EQ(out[4], NGHTTP2_FLAG_NONE);
  EXPECT_EQ(out.substr(0, 3), std::string("\x00\x00\x06", 3));  // one setting of six bytes
  EXPECT_EQ(out.substr(15, 9), std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9));
  nghttp2_session_del(session);
}

}  // namespace
