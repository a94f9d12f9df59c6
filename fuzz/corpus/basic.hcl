server "web1" {
  host     = "192.0.2.10"
  user     = "deploy"
  port     = 22
  tags     = { web = "yes", env = "prod" }
}

action "uptime" {
  command  = "uptime"
  servers  = ["web1"]
  parallel = true
  timeout  = 30
}
