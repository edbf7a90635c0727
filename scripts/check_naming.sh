#!/usr/bin/env bash
# Checks every identifier declared in src/, tests/, bench/ and fuzz/ against
# the naming rule: PascalCase types and functions, kPascalCase constants and
# enumerators, snake_case variables and members, private and protected members
# ending in "_". Abbreviations are words (ProbeUrl, kIcmpHeaderSize), so two
# capitals in a row never occur. Names whose form a language or library
# protocol fixes (begin/end, await_ready, async_read_some, value_type,
# formatter, main, LLVMFuzzerTestOneInput, the tray module's C symbol) keep it.
#
#   scripts/check_naming.sh [BUILD_DIR [FILE_REGEX]]
#
# BUILD_DIR must hold a compile_commands.json (every build configured by the
# project's scripts does). clang-tidy's naming check is given, for each kind
# of name, the pattern a valid name matches as "ignored", and a prefix that no
# name carries: so every name that does not match the pattern is reported,
# whatever its case.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
files=${2:-"^$PWD/(src|tests|bench|fuzz)/"}
tidy=run-clang-tidy-16
command -v "$tidy" >/dev/null || { echo "check_naming.sh: $tidy is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "check_naming.sh: no $build/compile_commands.json" >&2; exit 2; }

camel='[A-Z][a-z0-9]*([A-Z][a-z0-9]+)*[A-Z]?'
kcamel='k[A-Z0-9][a-z0-9]*([A-Z][a-z0-9]+)*[A-Z]?'
lower='[a-z][a-z0-9]*(_[a-z0-9]+)*'
std_types='formatter|hash|is_error_code_enum|is_error_condition_enum|async_result|tuple_size|tuple_element|promise_type|rebind'
std_aliases='value_type|executor_type|promise_type|iterator_category|iterator_concept|difference_type|pointer|reference|const_reference|size_type|is_transparent|element_type|result_type|allocator_type|const_iterator|iterator|reader|writer|char_type|traits_type|int_type|pos_type|off_type|type|return_type|lowest_layer_type|next_layer_type|protocol_type|native_handle_type|endpoint_type|mapped_type|key_type|other'
std_methods='begin|end|cbegin|cend|rbegin|rend|size|empty|data|get_executor|get_inner_executor|lowest_layer|next_layer|native_handle|async_[a-z_]+|await_ready|await_suspend|await_resume|get_return_object|get_return_object_on_allocation_failure|initial_suspend|final_suspend|return_void|return_value|yield_value|unhandled_exception|await_transform|what|parse|format|swap|allocate|deallocate|init|put|finish|default_error_condition|equivalent|on_work_started|on_work_finished|dispatch|post|defer|execute|query|require|prefer|context|read_some|write_some|overflow|underflow|xsputn|sync|message|name|push_back|emplace_back|reserve|clear|insert|erase|find|value|has_value|operator.*'
c_symbols='main|LLVMFuzzerTestOneInput|LLVMFuzzerInitialize|pulsevane_tray_create|tag_invoke|swap|begin|end|operator.*'

config=$(mktemp)
trap 'rm -f "$config"' EXIT
{
  echo "Checks: '-*,readability-identifier-naming'"
  echo "HeaderFilterRegex: '$PWD/(src|tests|bench|fuzz)/'"
  echo "CheckOptions:"
  kind() {  # KIND VALID_PATTERN
    echo "  - { key: readability-identifier-naming.$1Case, value: aNy_CasE }"
    echo "  - { key: readability-identifier-naming.$1Prefix, value: zzNotAName }"
    echo "  - { key: readability-identifier-naming.$1IgnoredRegexp, value: '^($2)\$' }"
  }
  kind Namespace "$lower"
  kind Class "$camel|.*_Test|$std_types"   # gtest names the classes of TEST(Suite, Name) Suite_Name_Test
  kind Struct "$camel|$std_types"
  kind Union "$camel"
  kind Enum "$camel"
  kind EnumConstant "$kcamel"
  kind TypeAlias "$camel|$std_aliases"
  kind Typedef "$camel|$std_aliases"
  kind TypeTemplateParameter "$camel|expr-type"   # expr-type: clang's name for a lambda's auto parameter
  kind Concept "$camel"
  kind Function "$camel|$c_symbols"
  kind Method "$camel|$std_methods"
  kind Variable "$lower"
  kind LocalVariable "$lower|_"
  kind LocalConstant "$lower|$kcamel"
  kind Parameter "$lower"
  kind ParameterPack "$lower"
  kind GlobalVariable "$lower"
  kind GlobalConstant "$kcamel"
  kind StaticConstant "$kcamel"
  kind ClassConstant "$kcamel"
  kind ConstexprVariable "$kcamel"
  kind Member "$lower"
  kind PublicMember "$lower"
  kind PrivateMember "${lower}_"
  kind ProtectedMember "${lower}_"
  kind ClassMember "${lower}_?"
} >"$config"

# The build's warnings are not errors here: clang warns where g++ does not.
# clang 16 reads g++ 12's <expected> only when it announces the concepts of
# C++20's final form, which it implements.
log=$(mktemp)
trap 'rm -f "$config" "$log"' EXIT
"$tidy" -p "$build" -config-file="$config" -quiet -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-builtin-macro-redefined \
  "$files" >"$log" 2>&1 || true
if grep -q "error:" "$log"; then
  grep "error:" "$log" | sort -u | head -20 >&2
  echo "check_naming.sh: clang-tidy could not read the code" >&2
  exit 1
fi
found=$(grep -E "warning: invalid case style" "$log" | sort -u || true)
if [ -n "$found" ]; then
  sed -E 's/ \[readability-identifier-naming\]//' <<<"$found"
  echo "check_naming.sh: $(wc -l <<<"$found") names break the naming rule" >&2
  exit 1
fi
echo "check_naming.sh: every name follows the rule ($(grep -c '^clang-tidy-16 ' "$log" || true) files read)"
