server "t" {
  host = <<-EOT
    a ${b}
      %{ if c ~}
    d
    %{~ endif }
  EOT
  names = ["%{ for x in y }${x}%{ endfor }", "$${esc}", "\u00e9\t"]
}
