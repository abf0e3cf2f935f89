#include "velqim/imnew/protos/wire.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace velqim::imnew::protos {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;

int WireTypeOf(UnknownField::Type t) {
  switch (t) {
    case UnknownField::TYPE_VARINT: return 0;
    case UnknownField::TYPE_FIXED64: return 1;
    case UnknownField::TYPE_LENGTH_DELIMITED: return 2;
    case UnknownField::TYPE_GROUP: return 3;
    case UnknownField::TYPE_FIXED32: return 5;
  }
  return -1;
}

// Finds a defined field that was kept among the unknown ones (it came with a
// wrong wire type), in the message and every nested one.
utils::Error CheckDefined(const Message& m) {
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  const auto& unknown = refl->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); i++) {
    const auto& f = unknown.field(i);
    if (const FieldDescriptor* fd = desc->FindFieldByNumber(f.number())) {
      return utils::Error("proto: wrong wireType = " + std::to_string(WireTypeOf(f.type())) +
                          " for field " + fd->name());
    }
  }
  for (int i = 0; i < desc->field_count(); i++) {
    const FieldDescriptor* fd = desc->field(i);
    if (fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fd->is_repeated()) {
      int n = refl->FieldSize(m, fd);
      for (int j = 0; j < n; j++) {
        if (auto err = CheckDefined(refl->GetRepeatedMessage(m, fd, j))) return err;
      }
    } else if (refl->HasField(m, fd)) {
      if (auto err = CheckDefined(refl->GetMessage(m, fd))) return err;
    }
  }
  return {};
}

}  // namespace

utils::Result<utils::Bytes> Marshal(const Message& m) {
  utils::Bytes out;
  if (!m.SerializeToString(&out)) return {{}, utils::Error(ERROR_encode)};
  return {std::move(out), {}};
}

utils::Error Unmarshal(std::string_view data, Message* m) {
  m->Clear();
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    m->Clear();
    return utils::Error(ERROR_decode);
  }
  if (auto err = CheckDefined(*m)) {
    m->Clear();
    return err;
  }
  return {};
}

}  // namespace velqim::imnew::protos
