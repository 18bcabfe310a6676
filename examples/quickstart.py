import quorvel

print("quorvel", quorvel.__version__)
