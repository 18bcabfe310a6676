// libFuzzer target for catalog-routed planning: arbitrary text is planned as an execute or
// a query request over a fixed catalog (four shards; Int64, Text and Blob keys, generated-ID
// tables, a global and a catalog-placed table). The operation, the session key and the
// bound values come from a hash of the input, the values cycling through edge cases and
// sized to the statement's parameter count (now and then one off). Planning must succeed or
// fail with a request error; it traps on an Internal error, a thrown invariant, a plan
// whose routing breaks the single-shard rules, or a second planning (its analysis from the
// front-end cache, shared by every input) that ends otherwise than the first.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/routing.h"
#include "common/blake3.h"
#include "fuzz_support.h"
#include "planner/raw_statement_plan.h"
#include "planner/statement_plan.h"

namespace {

using namespace quorvel;
using quorvel::fuzz::require;

constexpr std::uint16_t kShards = 4;

TableCatalogEntry sharded(std::int64_t id, std::string name, std::string key, ShardKeyType type,
                          GeneratedIdPolicy policy = GeneratedIdPolicy::None) {
  std::string generated = policy == GeneratedIdPolicy::None ? std::string() : key;
  return TableCatalogEntry{id, 1, std::move(name), TablePlacement::sharded(std::move(key), type), policy,
                           std::move(generated)};
}

ManifestCatalog build_catalog() {
  ManifestCatalog catalog;
  catalog.routing_catalog.shard_count = kShards;
  for (std::uint32_t bucket = 0; bucket < kVirtualBucketCount; ++bucket) {
    catalog.routing_catalog.buckets.shard_of_bucket[bucket] = static_cast<ShardIndex>(bucket / (kVirtualBucketCount / kShards));
  }
  catalog.logical.databases = {{1, "main"}};
  catalog.logical.tables = {
      sharded(1, "accounts", "id", ShardKeyType::Int64),
      sharded(3, "files", "digest", ShardKeyType::Blob),
      sharded(4, "orders", "order_id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1),
      TableCatalogEntry{7, 1, "registry", TablePlacement::catalog(), GeneratedIdPolicy::None, {}},
      TableCatalogEntry{6, 1, "settings", TablePlacement::global(), GeneratedIdPolicy::None, {}},
      sharded(2, "tenants", "name", ShardKeyType::Text),
      sharded(5, "tickets", "ticket_id", ShardKeyType::Int64, GeneratedIdPolicy::HiloV1),
  };
  // Slots 1-3 and 6 active on shards 1, 2, 3 and 0; slot 5 retired; slot 4 unassigned.
  Result<AllocationOwnerMap> owners =
      build_allocation_owner_map(kShards, {{1, 1, false}, {2, 2, false}, {3, 3, false}, {5, 0, true}, {6, 0, false}});
  require(owners.ok());
  catalog.allocation_owners = std::move(owners).value();
  return catalog;
}

std::int64_t native_id(std::int64_t slot, std::int64_t sequence) { return (std::int64_t{1} << 62) + (slot << 52) + sequence; }

std::vector<SqlValue> edge_values() {
  constexpr std::int64_t kHilo = std::int64_t{1} << 61;
  constexpr std::int64_t kNative = std::int64_t{1} << 62;
  return {std::int64_t{1},
          std::int64_t{0},
          std::int64_t{-1},
          std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max(),
          kHilo - 1,
          kHilo,
          kHilo + 1,
          kNative,
          native_id(2, 7),
          native_id(4, 1),
          native_id(5, 1),
          std::uint64_t{42},
          std::uint64_t{1} << 63,
          SqlNull{},
          SqlText{""},
          SqlText{"42"},
          SqlText{"\xc3\xa9"},
          SqlNonUtf8Text{"\xff"},
          SqlBinary{""},
          SqlBinary{"42"},
          1.5,
          true,
          SqlDecimal{"1"}};
}

const std::vector<std::string_view> kSessionKeys = {"42", "", "x", "4611686018427387904", "9223372036854775807"};

bool is_request_error(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::NumericOutOfRange:
    case ErrorKind::InvalidTextEncoding:
    case ErrorKind::InvalidQuery:
    case ErrorKind::Unsupported:
    case ErrorKind::FailedPrecondition:
    case ErrorKind::TypeMismatch:
    case ErrorKind::NotNullViolation:
    case ErrorKind::PermissionDenied:
    case ErrorKind::LimitExceeded:
      return true;
    default:
      return false;
  }
}

// What every successful plan must satisfy.
void check_plan(const BoundStatementPlan& plan, bool with_session_key) {
  const ShardKeyInference& inference = plan.inference;
  const bool keyed = inference.kind == ShardKeyInferenceKind::OneKey || inference.kind == ShardKeyInferenceKind::SeveralKeys;
  require(keyed != inference.keys.empty());
  require(plan.targets.size() == inference.keys.size());
  require((inference.kind == ShardKeyInferenceKind::NoTable) != inference.table_id.has_value());
  for (const RouteTarget& target : plan.targets) require(target.shard < kShards);
  require(plan.explicit_target.has_value() == (with_session_key && !plan.generated_write));
  if (plan.explicit_target) {
    require(plan.explicit_target->shard < kShards);
    for (const RouteTarget& target : plan.targets) require(target.shard == plan.explicit_target->shard);
  }
  if (plan.single_shard) {
    require(*plan.single_shard < kShards);
    for (const RouteTarget& target : plan.targets) require(target.shard == *plan.single_shard);
  }
  if (plan.generated_write) {
    require(plan.targets.empty() && inference.kind == ShardKeyInferenceKind::Unconstrained);
  }
  if (plan.statement_class.behavior == StatementBehavior::Write && inference.key_type != ShardKeyType::None &&
      !plan.generated_write) {
    require(plan.single_shard.has_value());  // a sharded write always has its one shard
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ManifestCatalog catalog = build_catalog();
  static const std::vector<SqlValue> values = edge_values();
  const std::string_view sql(reinterpret_cast<const char*>(data), size);

  const Digest digest = blake3_digest(sql);
  const RawSqlOperation operation = (digest[0] & 1) != 0 ? RawSqlOperation::Query : RawSqlOperation::Execute;
  std::optional<std::string_view> session_key;
  if ((digest[1] & 3) != 0) session_key = kSessionKeys[digest[2] % kSessionKeys.size()];

  try {
    Result<sql::TranslatedBatch> translated = analyse_single_statement(sql, "one statement");
    if (!translated.ok()) {
      require(is_request_error(translated.error().kind()));
      return 0;
    }
    std::size_t count = translated->batch.statement_parameters[0].parameter_count;
    if ((digest[3] & 7) == 0) count = count == 0 ? 1 : count - 1;  // one off now and then
    std::vector<SqlValue> params;
    params.reserve(count);
    for (std::size_t i = 0; i < count; ++i) params.push_back(values[(digest[4 + i % 16] + i * 7) % values.size()]);

    Result<BoundStatementPlan> plan = plan_bound_statements(
        StatementPlanningRequest{catalog, translated->batch, params, 1, 0, session_key});
    if (!plan.ok()) {
      require(is_request_error(plan.error().kind()));
    } else {
      check_plan(*plan, session_key.has_value());
    }

    static StatementFrontEndCache front_ends;
    Result<RawSqlPlan> raw = plan_raw_statement(catalog, front_ends, session_key, sql, params, operation);
    Result<RawSqlPlan> again = plan_raw_statement(catalog, front_ends, session_key, sql, params, operation);
    require(raw.ok() == again.ok());
    if (!raw.ok()) {
      require(is_request_error(raw.error().kind()));
      require(again.error().kind() == raw.error().kind() && again.error().diagnostic() == raw.error().diagnostic());
      return 0;
    }
    require(again->sql == raw->sql && again->route.kind == raw->route.kind && again->route.shard == raw->route.shard);
    require(plan.ok());
    require(raw->sql == translated->sql);
    if (raw->route.kind == RawStatementRoute::Kind::GeneratedWrite) {
      require(operation == RawSqlOperation::Execute && plan->generated_write.has_value());
    } else {
      require(raw->route.shard < kShards);
      if (plan->single_shard) require(raw->route.shard == *plan->single_shard);
    }
  } catch (...) {
    __builtin_trap();  // no invariant may break on any input
  }
  return 0;
}
