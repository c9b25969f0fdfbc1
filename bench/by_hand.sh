#!/bin/sh
# The check run done by hand with standard tools, for the benchmark to time
# next to netcheck: the interfaces and their IPv4 addresses (ip), the
# nameservers (resolv.conf), the outbound address (ip route get), the public
# address and the submission (curl, one process each), the routing table
# (netstat) and the probe of the first nameserver (dig, A and AAAA).
# SERVER_URL (no trailing slash) and PROBE_DOMAIN name the peers.
set -u
server=${SERVER_URL:-https://report.netcheck.example}
domain=${PROBE_DOMAIN:-probe.netcheck.example}

# A JSON string: backslash, quote and control characters escaped.
json_string() {
  printf '%s' "$1" | awk 'BEGIN { ORS = ""; print "\"" }
    NR > 1 { print "\\n" }
    { gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); gsub(/\t/, "\\t"); gsub(/\r/, "\\r"); print }
    END { print "\"" }'
}

printf '请输入您的学校名称 (按回车确认): '
IFS= read -r school || true
[ -n "$school" ] || school="未知学校"

dns=$(awk '$1 == "nameserver" { print $2 }' /etc/resolv.conf)
first_dns=$(printf '%s\n' "$dns" | head -n 1)
dns_list=$(printf '%s\n' "$dns" | paste -sd, -)
interfaces=$(ip -4 -o addr show up | awk '$2 != "lo" { split($4, a, "/"); print $2 "|" a[1] }')
outbound=$(ip route get 8.8.8.8 2>/dev/null | awk '{ for (i = 1; i < NF; i++) if ($i == "src") print $(i + 1) }')
outbound_if=$(ip route get 8.8.8.8 2>/dev/null | awk '{ for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1) }')
public=$(curl -sS --max-time 5 "$server/api/ip" | sed -n 's/.*"ip" *: *"\([^"]*\)".*/\1/p')
routes=$(netstat -rn -f inet 2>/dev/null || echo "无法获取路由表")
probe=""
if [ -n "$first_dns" ]; then
  probe=$( (dig +short +time=5 +tries=1 @"$first_dns" "$domain" A
            dig +short +time=5 +tries=1 @"$first_dns" "$domain" AAAA) | paste -sd, -)
fi

echo
echo "学校名称:      $school"
echo "本地配置 IP:      $outbound_if ($outbound)"
echo "NAT出口 IP:       $public"
echo "DNS拨测多线域名${domain}结果:  $probe"
echo "DNS配置信息:"
printf '%s\n' "$interfaces"

body="{\"school\":$(json_string "$school"),\"local_ip\":$(json_string "$outbound"),\
\"public_ip\":$(json_string "$public"),\"configured_dns\":$(json_string "$dns_list"),\
\"interfaces_info\":$(json_string "$interfaces"),\"routes\":$(json_string "$routes"),\
\"outbound_if\":$(json_string "$outbound_if ($outbound)"),\"c4_result\":$(json_string "$probe")}"
curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' --data-binary "$body" \
  "$server/api/client_submit"
echo
