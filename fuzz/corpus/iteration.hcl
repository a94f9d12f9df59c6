# Nested for expressions, template loops and splats: what the values budget charges.
server "loops" {
  host = "h"
  user = "u"
  password = "p"
  tags = {for k, v in {a = [1, 2], b = [3]} : "${k}${v[0]}" => "%{for x in v}${x * 2},%{endfor}"}
}

action "grid" {
  command = "%{for a in [0, 1, 2]}%{for b in [0, 1, 2]}${a}${b} %{endfor}%{endfor}"
  servers = [for a in [0, 1, 2, 3] : [for b in [0, 1] : "loops"][a % 2] if a < 2]
  tags    = [for p in [{n = "x"}, {n = "y"}][*] : p.n]
}
