// Encoding and decoding of the IM wire messages (`Marshal`, `Unmarshal`).
//
// Encoding is canonical: defined fields in ascending number, zero values left
// out, then any fields the schema lacks as they were read. Decoding is strict
// about the schema's own fields: a defined field number that arrives with a
// wire type other than its own fails the decode (the protobuf library would
// otherwise keep it quietly as an unknown field). Stateless; safe from any
// thread.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "utils/result.h"

namespace velqim::imnew::protos {

inline constexpr const char* ERROR_decode = "proto: cannot parse invalid wire-format data";
inline constexpr const char* ERROR_encode = "proto: cannot encode message";

// The canonical encoding of the message.
utils::Result<utils::Bytes> Marshal(const google::protobuf::Message& m);

// Empties the message and decodes the bytes into it. On failure the message
// is emptied again and the error tells why.
utils::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

}  // namespace velqim::imnew::protos
