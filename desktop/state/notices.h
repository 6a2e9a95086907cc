#pragma once
// Words to the person that no command they gave answers: what start-up found
// and dealt with (a damaged profile, a database made anew beside kept media)
// and what a task could not do (a download that found the disk full). Each is
// also logged where it happens; these are the page's copy. Start-up's notices
// stay in the state for the page to ask for once it is up; later ones go out
// as the "app-notice" event.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state/app_handle.h"

namespace quorbelle::desktop::state {

inline constexpr std::string_view kNoticeEvent = "app-notice";

struct Notice {
  std::string kind;  // "store", "profile", "disk_full", "media_folder"
  std::string text;  // shown as it is, in the page's language
  bool operator==(const Notice&) const = default;
};

// {"kind":"...","text":"..."}
std::string notice_json(const Notice& notice);
// All of them, as a JSON array, oldest first.
std::string notices_json(const std::vector<Notice>& notices);
// Sends `notice` to the page; nothing without a page.
void emit_notice(AppHandle* app, const Notice& notice);

// The page's words for a download or a copy that found no room on the disk.
Notice disk_full_notice(std::string_view folder);

}  // namespace quorbelle::desktop::state
