# Every C and C++ source tracked by git must be laid out as .clang-format says (clang-format 14, the version
# the file is written for; other versions lay some constructs out differently). Runs first: it takes seconds.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_FORMAT_PACKAGES[@]}"
cd "$ORVO_ROOT"
mapfile -t sources < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ ${#sources[@]} -gt 0 ] || die "no C or C++ sources found (is this a git checkout?)"
clang-format-14 --dry-run -Werror "${sources[@]}" \
    || die "sources differ from .clang-format; run: clang-format-14 -i FILE..."
log "format: ${#sources[@]} files as .clang-format says"
