#pragma once
// The record types and standard headers that the media, album, storage, Vezuz,
// reputation, blocklist and moderation methods of `Store` use in their
// declarations (store_media_moderation.inc).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/lethe_records.h"
#include "core/store/media_records.h"
#include "core/store/moderation_records.h"
#include "core/store/reputation_records.h"
#include "core/wire/blocklist_entry.h"
#include "core/wire/moderation.h"
