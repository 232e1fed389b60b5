# Sourced by the scripts that run tests as an unprivileged user
# (as-test-user.sh, tests/e2e/kwin/): that user's name, in this one place.
test_user=quillo-test
