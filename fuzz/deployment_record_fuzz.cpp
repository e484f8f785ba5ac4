// The remembered deployment record on any bytes. A record that is read writes back to
// text that reads as the same record, byte for byte.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud_client/stored_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = tovi::cloud_client::parse_stored_connection(bytes);
  if (!record) return 0;
  auto text = tovi::cloud_client::serialize_stored_connection(*record);
  if (!text) return 0;
  auto again = tovi::cloud_client::parse_stored_connection(*text);
  if (!again) std::abort();
  auto text_again = tovi::cloud_client::serialize_stored_connection(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
