// The protobuf codec operations of the control-plane messages: the data plane's
// templates of proto/codec.h (encoded_len, encode, encode_into, encode_to_vec,
// decode_as, merge), instantiated in proto/codec.cpp for every message of the
// control-plane packages. Their bytes follow the same rules: fields in number
// order, implicit scalars left out at their defaults, optional and message
// fields written whenever present, unknown fields skipped, decode errors with
// the path of enclosing fields. A default-constructed message is the default.
//
// Debug forms (proto/debug.h's debug_string) exist for every one of them too:
// the type name and its fields, absent values as None, enum fields by their
// variant names ("Outgoing") or as numbers, secret fields by their length.
#pragma once

#include "proto/codec.h"
#include "proto/control/channel_manager.h"
#include "proto/control/control_plane.h"
#include "proto/control/controller.h"
#include "proto/debug.h"
