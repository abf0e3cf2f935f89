// The IM node over a network area, and the process's IM start.
#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imnew.h"

namespace velqim::imnew {

std::shared_ptr<IMNode> IMNode::New(std::shared_ptr<marvok::Area> area, IMSettings settings) {
  // Copied before `area` is moved from; within one call the order of argument evaluation is
  // unspecified.
  auto mc = area->MessageCenter;
  return std::shared_ptr<IMNode>(new IMNode(std::move(area), std::move(mc), std::move(settings)));
}

void RegisterIM(std::shared_ptr<marvok::Area> area) {
  if (Default()) {
    MLOG_W("RegisterIM: the IM layer is already started");
    return;
  }
  IMSettings s;
  s.processDefault = true;
  auto node = IMNode::New(area, s);
  // The check above is only a shortcut; this call settles a race, and the loser's node is dropped
  // before it opens or registers anything.
  if (!detail::SetDefault(node)) return;
  imconfig::SetArea(std::move(area));
  node->RegisterIM();
}

}  // namespace velqim::imnew
