# Sourced by every script that builds, tests, fuzzes or checks: how many jobs it runs at once,
# from VELMORA_JOBS (default: all the cores), in $jobs.
jobs=${VELMORA_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "VELMORA_JOBS is '$jobs'; it must be a number of jobs, 1 or more" >&2
    exit 2
fi
