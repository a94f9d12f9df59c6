server "a" {
  host = "h" // café
  port = 22.22.0
  user{ = true
  parallel = ""
  command = -"uptime"
}
