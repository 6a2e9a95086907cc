# Sourced by build.sh and test.sh. `qb_cores` prints how many cores to plan for:
# nproc (the CPUs this process may run on), lowered to the CPU quota of its cgroup
# (v2, cpu.max: "max PERIOD" or "QUOTA PERIOD", a quota of QUOTA/PERIOD cores,
# rounded up), never below 1. A CI container can show every CPU of its host in
# nproc but may use only its quota of them; planning for nproc then runs more
# compilers and more heavy tests at once than it has cores, and the browser tests
# starve. QB_CPU_MAX_FILE names another file in place of the cgroup's (for tests).
qb_cores() {
  local cores quota period file="${QB_CPU_MAX_FILE:-/sys/fs/cgroup/cpu.max}"
  cores=$(nproc)
  if [[ -r "$file" ]] && read -r quota period <"$file" &&
    [[ "$quota" =~ ^[0-9]+$ && "${period:-}" =~ ^[0-9]+$ ]] && ((period > 0)); then
    quota=$(((quota + period - 1) / period))
    ((quota < cores)) && cores=$quota
  fi
  ((cores < 1)) && cores=1
  echo "$cores"
}
