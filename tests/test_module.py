import quorvel


def test_version():
    assert quorvel.__version__ == "0.1.0a4"
