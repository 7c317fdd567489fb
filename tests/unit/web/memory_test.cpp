// The descriptor reserve: it makes the reactor's records without leaving anything behind that
// the reactor would later trip on.
#include "lib/web/memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol::socket;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Few open descriptors reserve nothing; past that the reserve grows in batches ahead of need,
// holds no descriptor of its own, and sockets registered afterwards (more of them than were
// reserved, so both pooled and new records) all still deliver their data.
TEST(DescriptorReserve, BatchesAheadAndSocketsStillWork) {
  asio::io_context io(1);
  web::DescriptorReserve reserve(io);
  for (std::size_t open = 0; open < 16; ++open) reserve.Before(open);
  EXPECT_EQ(reserve.Reserved(), 0u);

  stream made_the_reactor(io);  // the reactor's own descriptors are opened with it
  const std::size_t fds = OpenDescriptors();
  reserve.Before(100);
  const std::size_t first = reserve.Reserved();
  EXPECT_GT(first, 100u);
  reserve.Before(101);  // still well inside the batch
  EXPECT_EQ(reserve.Reserved(), first);
  EXPECT_EQ(OpenDescriptors(), fds);

  std::vector<std::array<stream, 2>> pairs;
  for (std::size_t i = 0; i < first + 40; ++i) {
    pairs.push_back({stream(io), stream(io)});
    asio::local::connect_pair(pairs.back()[0], pairs.back()[1]);
  }
  std::vector<std::array<char, 8>> got(pairs.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    asio::async_read(pairs[i][1], asio::buffer(got[i]),
                     [&, i](const boost::system::error_code& ec, std::size_t n) {
                       if (!ec && n == 8 && std::string(got[i].data(), 8) == "abcdefgh") ++done;
                     });
    asio::async_write(pairs[i][0], asio::buffer(std::string_view("abcdefgh")),
                      [](const boost::system::error_code&, std::size_t) {});
  }
  io.run();
  EXPECT_EQ(done, pairs.size());
}

}  // namespace
