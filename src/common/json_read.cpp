#include "common/json_read.h"

namespace maro {

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace maro
