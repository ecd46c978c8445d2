#pragma once
// A slice of a file in transfer, sent as the plaintext of one sealed control message (kind 1).

#include "kit/transfer/transfer_block.h"

namespace qs {

using FileBlock = TransferBlock<1>;

}  // namespace qs
