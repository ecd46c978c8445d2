#pragma once
// A slice of a clipboard picture in transfer, sent as the plaintext of one sealed control message
// (kind 2).

#include "kit/transfer/transfer_block.h"

namespace qs {

using ClipBlock = TransferBlock<2>;

}  // namespace qs
