/*
 * Turns notices into JSON text, singly or as a list, through one shared conversion and dump, and
 * sends single ones to the page as events.
 */
#include "desktop/state/notices.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorbelle::desktop::state {
namespace {

nlohmann::ordered_json to_json(const Notice& notice) {
  nlohmann::ordered_json out;
  out["kind"] = notice.kind;
  out["text"] = notice.text;
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  // Invalid UTF-8, as a folder name may contain, becomes U+FFFD here; the default handler would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string notice_json(const Notice& notice) { return dump(to_json(notice)); }

std::string notices_json(const std::vector<Notice>& notices) {
  // Made an array from the start so that no notices gives "[]"; a default-constructed value would
  // dump as "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Notice& notice : notices) list.push_back(to_json(notice));
  return dump(list);
}

void emit_notice(AppHandle* app, const Notice& notice) {
  if (app) (void)app->emit(kNoticeEvent, notice_json(notice));
}

Notice disk_full_notice(std::string_view folder) {
  return {"disk_full",
          fmt::format("No hay espacio suficiente en el disco de {}: la descarga o copia se ha detenido y no se "
                      "reintentará sola. Libera espacio y vuelve a abrir el archivo.",
                      folder)};
}

}  // namespace quorbelle::desktop::state
