#pragma once
// The key and peer id types live in core/crypto so that core can use them too; the
// stack names them in its own namespace.
#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/crypto/peer_id.h"

namespace p2p {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::Result;
using quorbelle::Status;
using PeerId = quorbelle::crypto::PeerId;
using PublicKey = quorbelle::crypto::PublicKey;
using KeyType = quorbelle::crypto::KeyType;
using Ed25519KeyPair = quorbelle::crypto::Ed25519KeyPair;
using Ed25519PublicKey = quorbelle::crypto::Ed25519PublicKey;

}  // namespace p2p
