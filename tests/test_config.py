import pytest

from quorvel import Config, InvalidArgumentError, open as open_database

FIELDS = {
    "shards": 4,
    "connections_per_shard": 4,
    "queue_capacity_per_shard": 32,
    "max_result_rows": 10000,
    "max_result_bytes": 16777216,
    "max_prepared_statements_per_session": 128,
    "max_portals_per_session": 128,
    "max_retained_bound_value_bytes": 16777216,
    "request_timeout_ms": 30000,
    "shutdown_grace_ms": 30000,
}

# Every check of the configuration in the order it runs: starting from a Config that fails
# all of them, fixing one field after the other must report the next check's message.
CHECKS_IN_ORDER = [
    ("max_result_rows", 0, 1, "maximum result rows must be between 1 and 1000000"),
    ("max_result_bytes", 0, 1, "maximum result bytes must be between 1 and 1073741824"),
    ("max_prepared_statements_per_session", 0, 1,
     "maximum prepared statements per session must be between 1 and 1024"),
    ("max_portals_per_session", 0, 1, "maximum portals per session must be between 1 and 1024"),
    ("max_retained_bound_value_bytes", 0, 1,
     "maximum retained bound-value bytes must be between 1 and 1073741824"),
    ("connections_per_shard", 17, 16, "connections per shard must be between 1 and 16"),
    ("queue_capacity_per_shard", 0, 1, "queue capacity per shard must be between 1 and 1024"),
    ("request_timeout_ms", 86400001, 0,
     "request timeout must be between 1 and 86400000 milliseconds"),
    ("shutdown_grace_ms", 0, 1, "shutdown grace period must be between 1 and 86400000 milliseconds"),
    ("shards", 65, 64, "shard count must be between 2 and 64"),
    ("connections_per_shard", 16, 8,
     "configured connection pools for 64 shards must contain between 1 and 512 total active "
     "connections"),
]


def test_defaults_and_repr():
    config = Config()
    assert {name: getattr(config, name) for name in FIELDS} == FIELDS
    assert repr(config) == "Config(shards=4, connections_per_shard=4, queue_capacity_per_shard=32)"


def test_values_read_back_as_passed():
    values = {name: default + 1 for name, default in FIELDS.items()}
    config = Config(**values)
    assert {name: getattr(config, name) for name in FIELDS} == values
    assert all(type(getattr(config, name)) is int for name in FIELDS)
    assert repr(config) == "Config(shards=5, connections_per_shard=5, queue_capacity_per_shard=33)"


def test_checks_run_in_order():
    arguments = {name: bad for name, bad, _, _ in CHECKS_IN_ORDER}
    arguments["connections_per_shard"] = 17
    for name, _, good, message in CHECKS_IN_ORDER:
        with pytest.raises(InvalidArgumentError) as caught:
            Config(**arguments)
        assert str(caught.value) == message
        arguments[name] = good
    Config(**arguments)


@pytest.mark.parametrize("arguments", [
    {"max_result_rows": 1000000}, {"max_result_bytes": 1073741824},
    {"max_prepared_statements_per_session": 1024}, {"max_portals_per_session": 1024},
    {"max_retained_bound_value_bytes": 1073741824}, {"connections_per_shard": 1},
    {"queue_capacity_per_shard": 1024}, {"request_timeout_ms": 0}, {"request_timeout_ms": 1},
    {"request_timeout_ms": 86400000}, {"shutdown_grace_ms": 1}, {"shutdown_grace_ms": 86400000},
    {"shards": 2, "connections_per_shard": 16}, {"shards": 64, "connections_per_shard": 8},
])
def test_bounds_accepted(arguments):
    config = Config(**arguments)
    for name, value in arguments.items():
        assert getattr(config, name) == value


@pytest.mark.parametrize("arguments,message", [
    ({"max_result_rows": 1000001}, "maximum result rows must be between 1 and 1000000"),
    ({"max_result_bytes": 1073741825}, "maximum result bytes must be between 1 and 1073741824"),
    ({"max_portals_per_session": 1025}, "maximum portals per session must be between 1 and 1024"),
    ({"connections_per_shard": 0}, "connections per shard must be between 1 and 16"),
    ({"queue_capacity_per_shard": 1025}, "queue capacity per shard must be between 1 and 1024"),
    ({"request_timeout_ms": 2**64 - 1},
     "request timeout must be between 1 and 86400000 milliseconds"),
    ({"shutdown_grace_ms": 86400001},
     "shutdown grace period must be between 1 and 86400000 milliseconds"),
    ({"shards": 1}, "shard count must be between 2 and 64"),
    ({"max_result_rows": 0, "connections_per_shard": 0, "shards": 1},
     "maximum result rows must be between 1 and 1000000"),
])
def test_bounds_refused(arguments, message):
    with pytest.raises(InvalidArgumentError) as caught:
        Config(**arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("arguments,error,noted", [
    ({"shards": 65536}, OverflowError, "shards"),
    ({"max_result_rows": -1}, OverflowError, "max_result_rows"),
    ({"shutdown_grace_ms": 2**64}, OverflowError, "shutdown_grace_ms"),
    ({"shards": None}, TypeError, "shards"),
    ({"max_result_rows": 1.5}, TypeError, "max_result_rows"),
    ({"request_timeout_ms": "10"}, TypeError, "request_timeout_ms"),
    # Converted in signature order, whatever the order of the keywords, and before any check.
    ({"shutdown_grace_ms": None, "queue_capacity_per_shard": -1}, OverflowError,
     "queue_capacity_per_shard"),
    ({"max_result_rows": 0, "shards": 65536}, OverflowError, "shards"),
])
def test_conversion_errors_name_their_argument(arguments, error, noted):
    with pytest.raises(error) as caught:
        Config(**arguments)
    assert type(caught.value) is error
    assert caught.value.__notes__ == [f"while processing '{noted}'"]


def test_index_objects_are_integers():
    class Eight:
        def __index__(self):
            return 8

    assert Config(shards=Eight()).shards == 8


@pytest.mark.parametrize("call", [lambda: Config(4), lambda: Config(shard=4),
                                  lambda: Config(4, shards=4)])
def test_argument_parsing_refuses(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert not hasattr(caught.value, "__notes__")


def test_immutable_identity_compared_and_final():
    config = Config()
    for name in FIELDS:
        with pytest.raises(AttributeError):
            setattr(config, name, 8)
    assert config != Config()
    assert config == config
    with pytest.raises(TypeError):
        type("Derived", (Config,), {})


def test_documentation():
    assert Config.__text_signature__ == (
        "(*, shards=..., connections_per_shard=..., queue_capacity_per_shard=..., "
        "max_result_rows=..., max_result_bytes=..., max_prepared_statements_per_session=..., "
        "max_portals_per_session=..., max_retained_bound_value_bytes=..., "
        "request_timeout_ms=..., shutdown_grace_ms=...)")


# open() and Database() decide between shards and config before anything is built.
def test_open_refuses_both_shards_and_config(tmp_path):
    with pytest.raises(InvalidArgumentError) as caught:
        open_database(str(tmp_path), shards=8, config=Config())
    assert str(caught.value) == "pass either shards or config to open a database, not both"


def test_open_validates_an_explicit_shard_count(tmp_path):
    with pytest.raises(InvalidArgumentError) as caught:
        open_database(str(tmp_path), shards=1)
    assert str(caught.value) == "shard count must be between 2 and 64"


@pytest.mark.parametrize("arguments,error,message,noted", [
    ({"shards": 70000}, OverflowError, None, "shards"),
    ({"config": 4}, TypeError, "'int' object is not an instance of 'Config'", "config"),
    ({"shards": "8"}, TypeError, None, "shards"),
])
def test_open_conversion_errors(tmp_path, arguments, error, message, noted):
    with pytest.raises(error) as caught:
        open_database(str(tmp_path), **arguments)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{noted}'"]
