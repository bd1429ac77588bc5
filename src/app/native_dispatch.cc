#include "app/native_dispatch.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/commands/dispatch.h"

namespace qz {

shell::Dispatcher native_command_dispatcher() {
  // The arguments' text moves on unread: the command's task reads it on a
  // runtime worker, never the window's thread.
  return [](const std::string& key, std::string args_json, const std::string& page_url, shell::Reply reply) {
    dispatch_command(
        {key, std::move(args_json), page_url, [reply = std::move(reply)](bool ok, std::string text) {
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
