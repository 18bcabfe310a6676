import threading

import pytest

from quorvel import CancellationToken


def test_cancel_sets_the_flag_once():
    token = CancellationToken()
    assert token.cancelled is False
    assert repr(token) == "CancellationToken(cancelled=false)"
    assert token.cancel() is True
    assert token.cancel() is False
    assert token.cancelled is True
    assert repr(token) == "CancellationToken(cancelled=true)"


def test_concurrent_cancels_have_exactly_one_winner():
    token = CancellationToken()
    start = threading.Barrier(8)
    results = []

    def cancel():
        start.wait()
        results.append(token.cancel())

    threads = [threading.Thread(target=cancel) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(results) == [False] * 7 + [True]


@pytest.mark.parametrize("call", [lambda: CancellationToken(1),
                                  lambda: CancellationToken(cancelled=True)])
def test_constructor_takes_no_argument(call):
    with pytest.raises(TypeError):
        call()


def test_members():
    assert CancellationToken.__text_signature__ == "()"
    assert CancellationToken.cancel.__text_signature__ == "($self)"
    token = CancellationToken()
    with pytest.raises(AttributeError):
        token.cancelled = True
    with pytest.raises(TypeError):
        token.cancel(True)
