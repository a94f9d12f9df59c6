server "a" {
  host = "x"
  host = "y"
}
server = "b" {
}
action "c" { command = "ok" }
