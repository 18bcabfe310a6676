// The declarations the provisioning-journal tests register: a native-range sharded table, a
// hi/lo sharded table and a global table without generated IDs.
#pragma once

#include "manifest/table_declaration.h"

namespace quorvel::test_support {

inline const TableDeclaration kAccounts{1, "accounts", TablePlacement::sharded("id", ShardKeyType::Int64),
                                        GeneratedIdPolicy::NativeRangeV1, "id"};
inline const TableDeclaration kTickets{1, "tickets", TablePlacement::sharded("ticket_id", ShardKeyType::Int64),
                                       GeneratedIdPolicy::HiloV1, "ticket_id"};
inline const TableDeclaration kEvents{1, "events", TablePlacement::global(), GeneratedIdPolicy::None, {}};

}  // namespace quorvel::test_support
