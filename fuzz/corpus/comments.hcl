/* block
 comment */
# hash
// slashes
server a { host = "h" }
action b {
  command = "c"
}
