#include "app/native_dispatch.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/commands/dispatch.h"

namespace qz {

shell::Dispatcher native_command_dispatcher() {
  return [](const std::string& key, const std::string& args_json, const std::string& page_url, shell::Reply reply) {
    dispatch_command(
        {key, args_json, page_url, [reply = std::move(reply)](bool ok, std::string text) {
           if (ok) {
             reply({true, std::move(text)});
             return;
           }
           // The page receives a failure as a JSON string; a
           // path that is not UTF-8 still reaches it readable.
           reply({false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
         }});
  };
}

}  // namespace qz
