# Sourced by build_macos.sh and release.sh: the placeholder server the
# sources default to, its refusal, and a school's README filled in.

netcheck_placeholder_url=https://report.netcheck.example/
netcheck_placeholder_domain=probe.netcheck.example

# refuse_placeholder_url SCRIPT URL yes|no: a package for the placeholder
# server reports nowhere, so it is made only when asked for by name.
refuse_placeholder_url() {
  case $2 in
  "$netcheck_placeholder_url" | "${netcheck_placeholder_url%/}")
    if [ "$3" != yes ]; then
      echo "$1: refusing to build for the placeholder server $netcheck_placeholder_url (it reports nowhere); give --server-url https://YOUR-SERVER/ (or --placeholder-url for a test build)" >&2
      exit 2
    fi ;;
  esac
}

# fill_readme VERSION SHA256 URL DOMAIN TEMPLATE... : the templates one
# after the other, their @VERSION@, @SHA256@, @SERVER_URL@ and
# @PROBE_DOMAIN@ filled in.
fill_readme() {
  version=$1 sha=$2 url=$3 domain=$4
  shift 4
  # The values go through sed's replacement text: escape its specials.
  url_text=$(printf '%s' "$url" | sed 's/[\/&|]/\\&/g')
  domain_text=$(printf '%s' "$domain" | sed 's/[\/&|]/\\&/g')
  cat "$@" | sed -e "s|@VERSION@|$version|g" -e "s|@SHA256@|$sha|g" \
    -e "s|@SERVER_URL@|$url_text|g" -e "s|@PROBE_DOMAIN@|$domain_text|g"
}
