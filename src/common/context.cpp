#include "common/context.h"

namespace maro {

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background =
      std::make_shared<Context>(Key{}, nullptr, false);
  return background;
}

CancellableContext Context::WithCancel(const std::shared_ptr<Context>& parent) {
  const std::shared_ptr<Context> base = parent ? parent : Background();
  auto child = std::make_shared<Context>(Key{}, base, true);
  // A context that can never be cancelled needs no link: nothing would ever come through it.
  if (base->cancellable_) {
    child->parent_link_ = base->done_.OnFire([weak = std::weak_ptr<Context>(child)] {
      if (const auto alive = weak.lock()) alive->Cancel();
    });
  }
  CancelFunc cancel = [child] { child->Cancel(); };
  return {std::move(child), std::move(cancel)};
}

Status Context::Err() const {
  if (Done()) return Fail(kContextCanceled);
  return {};
}

}  // namespace maro
