// module zel_conf
