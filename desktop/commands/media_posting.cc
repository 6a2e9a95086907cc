/*
 * Turns a filled-in chat message into a stored and published one, and decides which files named by
 * the page may be used. post_into_group drives the posting: it stamps id, time and sender, has
 * fit_for_gossip cut the message down to the envelope limit, inserts it in the store, then
 * publishes it and builds the view. Size is judged on the whole encoded envelope, so the sender
 * fields must be set before fitting. fit_for_gossip settles the HLS fields first and leaves the
 * preview to fit_preview. resolve_page_file stands apart and shares no state with posting.
 */
#include "desktop/commands/media_posting.h"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>

#include "core/base/sha256.h"
#include "core/crypto/peer_id.h"
#include "core/crypto/uuid.h"
#include "core/log/log.h"
#include "core/media/media_store.h"
#include "core/media/thumbnails.h"
#include "core/store/store.h"
#include "desktop/commands/command_support.h"
#include "desktop/events/local_media.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies below it; both already without links.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Whole path parts are compared, not characters: against /r/quorbelle, the file
  // /r/quorbelle-fotos/playa.jpg differs at the second name and counts as outside, though the two
  // strings share a prefix.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing empty part of "/data/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Smaller previews tried in turn when the message is over the limit: each is
// the one before it made again from the preview in the message.
constexpr std::array<media::ThumbnailKind, 3> kSmallerPreviews{{{240, 45}, {160, 40}, {96, 35}}};

// Makes the preview smaller until the message fits, or takes it out; true when
// the message fits afterwards.
bool fit_preview(wire::ChatMessage& message) {
  if (encode_chat_envelope(message).size() <= kMaxEnvelopeBytes) return true;
  if (message.thumb_data.empty()) return false;
  // thumb_data is overwritten in the loop, so a copy is kept: a later try starts from these bytes
  // and not from an already shrunk preview, which would add one JPEG loss to another.
  const Bytes original = message.thumb_data;
  const std::size_t original_size = original.size();
  for (const media::ThumbnailKind& kind : kSmallerPreviews) {
    auto smaller = media::make_image_thumbnail(original, kind.box, kind.quality);
    // A preview that cannot be remade, or that comes out no smaller than the original, is skipped
    // and the next kind is tried.
    if (!smaller || smaller->size() >= original_size) continue;
    message.thumb_data = std::move(*smaller);
    if (encode_chat_envelope(message).size() <= kMaxEnvelopeBytes) {
      log::info(kMediaTarget, "[GOSSIP-SIZE] Inline preview reduced to {} px: {} -> {} bytes", kind.box,
                original_size, message.thumb_data.size());
      return true;
    }
  }
  message.thumb_data.clear();
  const bool fits = encode_chat_envelope(message).size() <= kMaxEnvelopeBytes;
  if (fits) log::info(kMediaTarget, "[GOSSIP-SIZE] Inline preview left out ({} bytes)", original_size);
  return fits;
}

}  // namespace

Result<fs::path> resolve_page_file(std::string_view path_text, const fs::path& data_dir) {
  if (path_text.empty()) return Error(ErrorCode::kNotFound, "ruta vacía");
  std::error_code ec;
  // canonical() fails for a path that does not exist and resolves links and ".." parts, so the
  // folder check below sees where the file really lies and not how the page spelled it.
  fs::path file = fs::canonical(fs::path(std::string(path_text)), ec);
  if (ec) {
    return Error(ec == std::errc::no_such_file_or_directory ? ErrorCode::kNotFound : ErrorCode::kIo, ec.message());
  }
  const fs::file_status status = fs::status(file, ec);
  if (ec) return Error(ErrorCode::kIo, ec.message());
  if (!fs::is_regular_file(status)) {
    return Error(ErrorCode::kPermissionDenied, "Ruta no permitida: no es un archivo normal");
  }
  // The data folder as it lies on disk; one that cannot be resolved (not made
  // yet) is compared as written, made absolute.
  fs::path data = fs::absolute(data_dir, ec);
  if (ec) data = data_dir;
  // weakly_canonical() accepts missing trailing parts, so a data folder not yet made still gets
  // the links in its existing parents resolved, and compares equal in form to `file`.
  if (fs::path resolved = fs::weakly_canonical(data, ec); !ec) data = std::move(resolved);
  data = data.lexically_normal();
  // An empty folder path has no parts to differ, so lies_within would return true for any file and
  // all of them would be refused; hence the test for empty.
  if (!data.empty() && lies_within(file, data)) {
    return Error(ErrorCode::kPermissionDenied,
                 "Ruta no permitida: el archivo está en la carpeta de datos de la aplicación");
  }
  return file;
}

// Sender and timestamp are copied out of the message, so they must be final before this is called;
// they then appear both in the envelope and in its payload.
wire::GossipEnvelope chat_envelope(const wire::ChatMessage& message) {
  wire::GossipEnvelope envelope;
  envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kChat);
  envelope.payload = message.encode();
  envelope.sender_peer_id = message.sender_peer_id;
  envelope.timestamp = message.timestamp;
  return envelope;
}

Bytes encode_chat_envelope(const wire::ChatMessage& message) { return chat_envelope(message).encode(); }

Status fit_for_gossip(wire::ChatMessage& message) {
  const std::size_t size = encode_chat_envelope(message).size();
  if (size <= kMaxEnvelopeBytes) return {};
  // Cuts are made on a copy and moved back at the end, so the error return leaves the caller's
  // message whole.
  wire::ChatMessage fitted = message;

  // Without any preview, would the HLS fields still fit? Then only the preview
  // has to give.
  wire::ChatMessage bare = fitted;
  bare.thumb_data.clear();
  // Example: 900,000 bytes with HLS and no preview fit under 1,047,552, so a 300,000 byte preview
  // is what gets cut and HLS stays.
  const bool keep_hls = encode_chat_envelope(bare).size() <= kMaxEnvelopeBytes;
  if (!keep_hls && (!fitted.hls_manifest.empty() || !fitted.hls_init_cid.empty() ||
                    !fitted.hls_segment_cids.empty())) {
    log::warn(kMediaTarget, "[GOSSIP-SIZE] HLS fields left out of message for group {} ({} segments, manifest {} bytes)",
              first_chars(fitted.group_id, 12), fitted.hls_segment_cids.size(), fitted.hls_manifest.size());
    fitted.hls_manifest.clear();
    fitted.hls_init_cid.clear();
    fitted.hls_segment_cids.clear();
  }
  if (!fit_preview(fitted)) {
    return Error(ErrorCode::kResourceExhausted,
                 fmt::format("El mensaje es demasiado grande para enviarlo al grupo ({} bytes; máximo {})", size,
                             kMaxEnvelopeBytes));
  }
  message = std::move(fitted);
  return {};
}

runtime::Task<std::string> copy_display_name(state::AppState& state) {
  std::string name;
  auto profile = co_await state.profile->lock();
  if (profile) name = (*profile)->display_name;
  co_return name;
}

runtime::Task<Result<PostedMessage>> post_into_group(state::AppState& state, wire::ChatMessage message,
                                                     std::optional<std::string> sender_name) {
  if (!sender_name) {
    // This is the one co_await in the function: from the stamp to the publication nothing
    // suspends, and the profile lock is already released.
    std::string copied = co_await copy_display_name(state);
    sender_name = std::move(copied);
  }
  std::optional<std::int64_t> batch;
  if (message.timestamp != 0) batch = message.timestamp;
  wire::MessageKey stamp = wire::next_message_stamp(runtime::unix_millis(), answered_key(*state.store, message), batch);
  message.id = std::move(stamp.id);
  message.timestamp = stamp.timestamp;
  message.sender_peer_id = state.local_peer_id.to_bytes();
  message.sender_name = std::move(*sender_name);
  // Must be worked out before fitting, while the bytes are still the ones thumb_cid may name. A
  // thumb_cid that is not the hash of the inline preview is left alone.
  const bool named_preview = !message.thumb_data.empty() && sha256_hex(message.thumb_data) == message.thumb_cid;
  const std::size_t preview_size = message.thumb_data.size();
  if (Status fits = fit_for_gossip(message); !fits) co_return fits.error();
  if (named_preview && !message.thumb_data.empty() && message.thumb_data.size() != preview_size) {
    // A preview made smaller to fit keeps its name agreeing with its bytes: the
    // smaller one is stored too and named instead.
    auto stored = media::store_in_fragments_folder(events::current_media_root(*state.store, state.data_dir),
                                                   message.thumb_data, "image/jpeg");
    if (stored) {
      (void)state.store->media().set_media_path(*stored, "_fragments/" + *stored);  // best effort
      message.thumb_cid = std::move(*stored);
    }
  }

  // Inserting before publishing means a failed insert returns with nothing sent to the group.
  if (Status stored = state.store->messages().insert_message(message); !stored) co_return stored.error();

  PostedMessage posted;
  // Encoded only now, after thumb_cid may have changed, so the published bytes match the stored
  // message.
  posted.envelope = encode_chat_envelope(message);
  state.network.publish_to_topic(wire::group_topic(message.group_id), posted.envelope);

  posted.view = ui::MessageView::from_chat_message(message, state.local_peer_id.to_base58());
  posted.view.is_own = true;
  posted.view.media_available = true;
  if (message.media_cid.empty()) {
    posted.view.media_on_disk = true;
    posted.view.media_start_ready = true;
  } else {
    const events::LocalMedia held = events::find_local_media_file(
        *state.store, state.data_dir, events::current_media_root(*state.store, state.data_dir), message.media_cid,
        message.media_type, message.hls_init_cid, message.hls_segment_cids);
    posted.view.media_on_disk = held.on_disk;
    posted.view.media_start_ready = held.start_ready;
  }
  // Moved last, because the view and the disk lookup above still read from it.
  posted.message = std::move(message);
  co_return posted;
}

}  // namespace quorbelle::desktop::commands
