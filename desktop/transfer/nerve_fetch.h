#pragma once
// The HTTP fallback for one content-addressed item: each nerve listed in
// "nerve_nodes.txt" is asked for "/media/<cid>" in file order, in up to three
// passes (at once, after 5 s, after 15 s). Bytes are kept only when their
// SHA-256 is the CID and the content filter lets them pass; they go to the
// group's folder (or the flat store) and the page hears "media-ready".
//
// A nerve's answer is outside text: its body may not be longer than the item
// (the size the message gives, else a setting, 256 MiB by default), and a
// Content-Type with a byte outside tab and 0x20-0x7E, or longer than a MIME
// type may be, refuses that nerve's answer, so the type that reaches a sidecar
// and the media server's headers is always one line of plain text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/locked.h"

namespace quorbelle::desktop::transfer {

inline constexpr std::string_view kNerveFetchLogTarget = "quorbelle_desktop::media_fetch";
inline constexpr std::chrono::seconds kNerveMediaLimit{60};
inline constexpr std::uint64_t kNerveMediaDefaultMax = 256ull << 20;
// The setting that bounds a nerve's body when the item's size is not known.
inline constexpr std::string_view kNerveMediaMaxKey = "media:nerve_fetch_max_bytes";
inline constexpr std::size_t kMaxContentType = 256;

// "<base>/media/<cid>" for a line of "nerve_nodes.txt": a line that begins with
// "http" loses its trailing "/", any other gets "http://" in front.
std::string nerve_media_url(std::string_view line, std::string_view cid);

// The MIME type to keep for a Content-Type header: the header whole when every
// byte is a tab or in 0x20-0x7E and it is at most kMaxContentType long,
// "application/octet-stream" without one; none when the header breaks the rule.
std::optional<std::string> nerve_media_type(const std::optional<std::string>& content_type);

struct NerveFetchOptions {
  runtime::Clock* clock = nullptr;  // the passes' waits; the system clock when empty
};

// Runs to the first stored item, a refusal by the content filter, the item
// found on disk at the start of a pass, or the end of the third pass.
runtime::Task<void> fetch_media_from_nerves(std::shared_ptr<state::AppHandle> app, std::filesystem::path data_dir,
                                            std::string cid, std::optional<std::string> group_id,
                                            std::shared_ptr<store::Store> store,
                                            std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter,
                                            NerveFetchOptions options = {});

}  // namespace quorbelle::desktop::transfer
