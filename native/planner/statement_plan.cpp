/*
 * Turns one statement of a normalized batch, with its bound parameters and the catalogs, into a
 * BoundStatementPlan: the shard keys it touches, the physical shard each key routes to, and the
 * one shard that can run it, if there is one. plan_bound_statements runs fixed steps in order:
 * classify every statement, infer the keys, cross-check the inference against the catalog, and
 * pick the write routing policy. It then plans an omitted generated key, checks explicit generated
 * IDs, routes the inferred keys and the session key, and applies the single-shard write rules. A
 * native_range_v1 ID routes to its allocation owner's shard, and every other key is hashed through
 * the routing catalog. The first failing step's error ends planning.
 */
#include "planner/statement_plan.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "planner/write_routing_policy.h"
#include "sql/parse_entry.h"
#include "sql/subset_check.h"

namespace quorvel {
namespace {

// True for Unconstrained, NoMatch, OneKey and SeveralKeys, the kinds infer_shard_keys gives only
// for a sharded table.
bool names_a_sharded_table(ShardKeyInferenceKind kind) noexcept {
  return kind != ShardKeyInferenceKind::NoTable && kind != ShardKeyInferenceKind::GlobalTable;
}

bool is_consistent(const ShardKeyInference& inference) noexcept {
  const bool keyed =
      inference.kind == ShardKeyInferenceKind::OneKey || inference.kind == ShardKeyInferenceKind::SeveralKeys;
  // Keys must be non-empty exactly for OneKey and SeveralKeys, so NoMatch with a key or OneKey
  // with none fails.
  return keyed != inference.keys.empty();
}

// The first table with that id, in catalog order.
const TableCatalogEntry* first_table_with_id(const LogicalCatalog& catalog, std::int64_t table_id) noexcept {
  // The id alone does not select a database, so callers compare database_id afterwards.
  for (const TableCatalogEntry& table : catalog.tables) {
    if (table.table_id == table_id) return &table;
  }
  return nullptr;
}

// The table record of the inference when it belongs to the planning database.
const TableCatalogEntry* inferred_table_record(const LogicalCatalog& catalog, std::int64_t database_id,
                                          const ShardKeyInference& inference) noexcept {
  // NoTable has no id. A GlobalTable inference still gets its record here.
  if (!inference.table_id) return nullptr;
  const TableCatalogEntry* table = first_table_with_id(catalog, *inference.table_id);
  return table != nullptr && table->database_id == database_id ? table : nullptr;
}

EngineError owner_not_active_error(std::uint16_t slot) {
  return EngineError::failed_precondition("native_range_v1 owner " + std::to_string(slot) +
                                          " is not assigned to an active physical shard");
}

EngineError missing_owner_map_error() {
  return EngineError::data_corruption("native_range_v1 table metadata is missing its allocation-owner map");
}

std::uint16_t owner_slot_of(std::int64_t row_id) noexcept {
  // The value shifted right by 52 bits and masked with kMaxAllocationOwnerSlot is taken as the
  // owner slot.
  return static_cast<std::uint16_t>((row_id >> 52) & kMaxAllocationOwnerSlot);
}

Status check_explicit_hilo_ids(WriteRoutingPolicy policy, const TableCatalogEntry* table,
                               std::span<const ShardKeyValue> keys) {
  // Only an INSERT into a hilo_v1 table is checked. Any Int64 key at or above kHiloIdBase is
  // refused, and lower values pass.
  if (policy != WriteRoutingPolicy::Insert || table == nullptr || table->generated_id_policy != GeneratedIdPolicy::HiloV1) {
    return ok_status();
  }
  for (const ShardKeyValue& key : keys) {
    if (key.type == ShardKeyType::Int64 && key.integer >= kHiloIdBase) {
      return EngineError::failed_precondition(
          "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT");
    }
  }
  return ok_status();
}

// The shard of one new key value: a native_range_v1 ID goes to its allocation owner's
// shard, whatever the owner's state; every other key is hashed.
Result<RouteTarget> route_new_key(const ShardKeyValue& key, const TableCatalogEntry* table,
                                  const ManifestCatalog& catalog) {
  EncodedShardKey encoded = encode_shard_key(key);
  // Only Int64 keys of tables with a generated-ID policy are decoded, and a decoding error
  // propagates. A decoded ID outside the native range falls through to hashing.
  if (table != nullptr && key.type == ShardKeyType::Int64 && table->generated_id_policy != GeneratedIdPolicy::None) {
    QV_ASSIGN_OR_RETURN(DecodedRowId decoded, decode_generated_row_id(table->generated_id_policy, key.integer));
    if (decoded.row_namespace == RowIdNamespace::NativeRange) {
      // A native-range ID cannot route without the owner map, and a missing map is reported as
      // data corruption.
      if (!catalog.allocation_owners) return missing_owner_map_error();
      const std::optional<std::uint16_t> shard = lookup_allocation_owner(*catalog.allocation_owners, decoded.owner_slot);
      // An owner slot with no active shard fails planning rather than falling back to hashing.
      if (!shard) return owner_not_active_error(decoded.owner_slot);
      return RouteTarget{std::move(encoded), *shard};
    }
  }
  const ShardIndex shard = route_shard_key(catalog.routing_catalog, encoded.bytes());
  return RouteTarget{std::move(encoded), shard};
}

struct KeyHash {
  // Hashes the pointee, not the pointer, so the map finds equal values stored at other positions.
  // Equal values share a type, so they share a hash.
  std::size_t operator()(const ShardKeyValue* key) const noexcept {
    return key->type == ShardKeyType::Int64 ? std::hash<std::int64_t>{}(key->integer)
                                            : std::hash<std::string_view>{}(key->bytes);
  }
};
struct KeyEqual {
  bool operator()(const ShardKeyValue* a, const ShardKeyValue* b) const noexcept { return *a == *b; }
};

// One target per key, in order; each distinct value is encoded and routed once, and a
// repeat shares the first target's key bytes. Long key lists (many-row INSERTs) look
// repeats up in a hash map, short ones by a scan.
Result<std::vector<RouteTarget>> route_inferred_keys(std::span<const ShardKeyValue> keys,
                                                     const TableCatalogEntry* table, const ManifestCatalog& catalog) {
  // Up to 16 keys, repeats are found by scanning earlier keys. Above that, the map is filled and
  // used instead.
  constexpr std::size_t kScanLimit = 16;
  std::vector<RouteTarget> targets;
  targets.reserve(keys.size());
  // The map stores pointers into keys, which outlives it.
  std::unordered_map<const ShardKeyValue*, std::size_t, KeyHash, KeyEqual> first_target;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::optional<std::size_t> seen;
    // The previous key is checked first, so a run such as 5, 5, 5 skips both the scan and the map.
    if (i > 0 && keys[i] == keys[i - 1]) {
      seen = i - 1;
    } else if (keys.size() <= kScanLimit) {
      for (std::size_t j = 0; j < i && !seen; ++j) {
        if (keys[j] == keys[i]) seen = j;
      }
    } else if (const auto it = first_target.find(&keys[i]); it != first_target.end()) {
      seen = it->second;
    }
    if (seen) {
      // A repeat copies the earlier target without routing again. Example: keys [7, 9, 7] route 7
      // and 9 once each and yield three targets.
      targets.push_back(targets[*seen]);
      continue;
    }
    QV_ASSIGN_OR_RETURN(RouteTarget target, route_new_key(keys[i], table, catalog));
    targets.push_back(std::move(target));
    // Only first occurrences enter the map, so the stored index always points at a routed target.
    if (keys.size() > kScanLimit) first_target.emplace(&keys[i], i);
  }
  return targets;
}

TargetShape target_shape(std::span<const RouteTarget> targets) noexcept {
  // Example: two targets both on shard 3 give One, while shards 3 and 4 give Several.
  if (targets.empty()) return TargetShape::None;
  for (const RouteTarget& target : targets) {
    if (target.shard != targets.front().shard) return TargetShape::Several;
  }
  return TargetShape::One;
}

}  // namespace

Result<sql::TranslatedBatch> analyse_single_statement(std::string_view sql, std::string_view count_message) {
  QV_ASSIGN_OR_RETURN(sql::ParsedSqlBatch parsed, sql::parse_sql_batch(sql));
  if (parsed.statements().size() != 1) return EngineError::invalid_argument(std::string(count_message));
  QV_ASSIGN_OR_RETURN(sql::CheckedSqlBatch checked, sql::check_common_subset(std::move(parsed)));
  QV_ASSIGN_OR_RETURN(sql::NormalizedBatch normalized, sql::normalize_placeholders(std::move(checked)));
  return sql::translate_to_sqlite(std::move(normalized));
}

EngineError planning_inconsistency_error() {
  return EngineError::internal("shard-key inference is inconsistent during bound statement planning");
}

Result<std::optional<std::string_view>> lookup_inferred_table(const LogicalCatalog& catalog, std::int64_t database_id,
                                                             const ShardKeyInference& inference) {
  // NoTable and GlobalTable yield no column, which later keeps the policy at None and leaves no
  // single shard.
  if (!names_a_sharded_table(inference.kind)) return std::optional<std::string_view>();
  if (!inference.table_id) return planning_inconsistency_error();
  const TableCatalogEntry* table = first_table_with_id(catalog, *inference.table_id);
  // The table must exist in this database, still be sharded and have the key type the inference
  // used. Any mismatch is internal.
  if (table == nullptr || table->database_id != database_id || !table->placement.is_sharded() ||
      inference.key_type == ShardKeyType::None || inference.key_type != table->placement.shard_key_type) {
    return planning_inconsistency_error();
  }
  return std::optional<std::string_view>(table->placement.shard_key_column);
}

Status check_native_range_owner_ids(WriteRoutingPolicy policy, const TableCatalogEntry* table,
                                    const AllocationOwnerMap* owners, std::span<const ShardKeyValue> keys) {
  // Only an INSERT into a native_range_v1 table is checked. Keys that are not Int64, or that fall
  // below kNativeRangeIdBase, are skipped.
  if (policy != WriteRoutingPolicy::Insert || table == nullptr ||
      table->generated_id_policy != GeneratedIdPolicy::NativeRangeV1) {
    return ok_status();
  }
  if (owners == nullptr) return missing_owner_map_error();
  for (const ShardKeyValue& key : keys) {
    if (key.type != ShardKeyType::Int64 || key.integer < kNativeRangeIdBase) continue;
    const std::uint16_t slot = owner_slot_of(key.integer);
    const AllocationOwner* owner = find_allocation_owner(*owners, slot);
    // A slot missing from the map passes this check. Only a retired owner is refused.
    if (owner != nullptr && owner->retired) {
      return EngineError::failed_precondition("native_range_v1 owner " + std::to_string(slot) +
                                              " is retired and cannot accept new IDs");
    }
  }
  return ok_status();
}

Status check_explicit_key_agrees(std::span<const RouteTarget> targets,
                                 const std::optional<RouteTarget>& explicit_target) {
  // Every inferred target must land on the explicit key's shard. With no targets, any explicit key
  // agrees.
  if (!explicit_target) return ok_status();
  for (const RouteTarget& target : targets) {
    if (target.shard != explicit_target->shard) {
      return EngineError::invalid_argument("explicit routing key conflicts with inferred statement routing");
    }
  }
  return ok_status();
}

Status check_write_routing(WriteRoutingPolicy policy, TargetShape shape,
                           const std::optional<RouteTarget>& explicit_target,
                           const std::optional<GeneratedKeyWrite>& generated_write) {
  switch (policy) {
    case WriteRoutingPolicy::None:
      return ok_status();
    case WriteRoutingPolicy::Insert:
      // An INSERT passes when all its rows route to one shard, or when it has no keys but the
      // system generates the key.
      if (shape == TargetShape::One || (shape == TargetShape::None && generated_write)) return ok_status();
      return EngineError::invalid_query("sharded INSERT requires a proven routing key for every row");
    case WriteRoutingPolicy::Update:
    case WriteRoutingPolicy::Delete:
      // An UPDATE or DELETE passes with one inferred shard. With no inferred keys (Unconstrained
      // or NoMatch), an explicit session key must supply the shard.
      if (shape == TargetShape::One) return ok_status();
      if (shape == TargetShape::Several) {
        return EngineError::invalid_query("sharded write targets more than one physical shard");
      }
      if (explicit_target) return ok_status();
      return EngineError::invalid_argument("sharded write requires an inferred or explicit routing key");
    case WriteRoutingPolicy::UpdateAssigningKey:
      // plan_bound_statements refuses this policy before it gets here; only the unit test
      // reaches this guard.
      break;
  }
  // Reached only for UpdateAssigningKey.
  return EngineError::internal("routing policy accepted an invalid shard-key update");
}

Result<BoundStatementPlan> plan_bound_statements(const StatementPlanningRequest& request) {
  const LogicalCatalog& catalog = request.catalog.logical;
  const sql::NormalizedBatch& batch = request.batch;
  const std::size_t index = request.statement_index;

  // 1. Every statement must be classified; the indexed one's class goes into the plan.
  const auto statements = batch.statements();
  StatementClass statement_class;
  // Every statement is classified, not just the indexed one, so an unclassifiable statement
  // anywhere in the batch fails planning. This also happens before the index check.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    QV_ASSIGN_OR_RETURN(StatementClass one, classify_statement(*statements[i]));
    if (i == index) statement_class = one;
  }
  if (index >= statements.size()) {
    return EngineError::invalid_argument(kStatementIndexOutsideBatch);
  }

  // 2-5. Keys, their table, and its shard-key column.
  QV_ASSIGN_OR_RETURN(ShardKeyInference inference,
                      infer_shard_keys(catalog, request.database_id, batch, index, request.params));
  // The inference's own invariant is checked before its keys are trusted.
  if (!is_consistent(inference)) return planning_inconsistency_error();
  // Null for NoTable or for an id outside this database. The helpers below treat null as not
  // applicable.
  const TableCatalogEntry* table = inferred_table_record(catalog, request.database_id, inference);
  QV_ASSIGN_OR_RETURN(std::optional<std::string_view> key_column,
                      lookup_inferred_table(catalog, request.database_id, inference));

  // 6-8. The write's routing rule, a generated key it leaves to the system, explicit hilo IDs.
  WriteRoutingPolicy policy = WriteRoutingPolicy::None;
  if (key_column) {
    // Only a sharded table gets a policy. Unsharded and tableless statements keep None, which
    // check_write_routing accepts.
    QV_ASSIGN_OR_RETURN(policy, classify_write_routing_policy(batch, index, *key_column, inference.key_type));
  }
  QV_ASSIGN_OR_RETURN(std::optional<GeneratedKeyWrite> generated_write,
                      plan_omitted_generated_key(batch, index, policy, table, inference.kind));
  QV_RETURN_IF_ERROR(check_explicit_hilo_ids(policy, table, inference.keys));

  // 9-11. Routes of the keys and of the session key; explicit native IDs of live owners only.
  QV_ASSIGN_OR_RETURN(std::vector<RouteTarget> targets, route_inferred_keys(inference.keys, table, request.catalog));
  std::optional<RouteTarget> explicit_target;
  // The session key is ignored when the system generates the key, so it cannot steer a generated
  // insert.
  if (request.session_key && !generated_write) {
    explicit_target = route_explicit_key(targets, request.catalog.routing_catalog, *request.session_key);
  }
  // Null when the catalog has no owner map, which check_native_range_owner_ids reports only for
  // native_range_v1 inserts.
  const AllocationOwnerMap* owners = request.catalog.allocation_owners ? &*request.catalog.allocation_owners : nullptr;
  QV_RETURN_IF_ERROR(check_native_range_owner_ids(policy, table, owners, inference.keys));

  // 12-15. The single-shard rules.
  const TargetShape shape = target_shape(targets);
  // Checked before the insert-rowid, agreement and shape rules, so its message comes first among
  // those.
  if (policy == WriteRoutingPolicy::UpdateAssigningKey) {
    return EngineError::invalid_query("sharded UPDATE cannot assign the shard-key column");
  }
  if (policy == WriteRoutingPolicy::Insert &&
      insert_lists_rowid_beside_key(batch, index, *key_column, inference.key_type)) {
    return EngineError::invalid_query("sharded INSERT cannot list rowid, oid or _rowid_ beside the shard-key column");
  }
  QV_RETURN_IF_ERROR(check_explicit_key_agrees(targets, explicit_target));
  QV_RETURN_IF_ERROR(check_write_routing(policy, shape, explicit_target, generated_write));

  // 16. The one shard that can run the statement, for a sharded table only.
  std::optional<ShardIndex> single_shard;
  if (key_column) {
    // Example: keys [4, 4] both on shard 2 give shard 2, no keys with an explicit target on shard
    // 5 give shard 5, and several shards give none.
    if (shape == TargetShape::One) {
      single_shard = targets.front().shard;
    } else if (shape == TargetShape::None && explicit_target) {
      single_shard = explicit_target->shard;
    }
  }

  // The plan also records the schema generation and the routing its keys were routed under.
  return BoundStatementPlan{std::move(inference),
                            std::move(generated_write),
                            std::move(targets),
                            request.database_id,
                            read_schema_generation(request.catalog),
                            index,
                            std::move(explicit_target),
                            single_shard,
                            request.catalog.routing_catalog.routing,
                            statement_class};
}

}  // namespace quorvel
